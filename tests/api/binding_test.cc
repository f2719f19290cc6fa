// The request records' binding tables, in process: each case builds the exchange that the
// connection and the body-size layer hand to a route handler, runs the route's binder on it
// and reads the record it filled or the error it gave.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/internal/types/binders.h"
#include "platform/http/body.h"
#include "platform/http/request_parser.h"

namespace types {
namespace {

namespace http = platform::http;
namespace asio = boost::asio;
using http::bhttp::field;
using Headers = std::vector<std::pair<std::string, std::string>>;

// What a client sends. Headers go in order and a name may repeat.
struct Sent {
  // The cases fill this struct by position, as in {kUser, "..."}, so reordering the fields or
  // adding one in the middle changes what existing cases send. Host, Content-Type and the body's
  // framing are not listed here, since Arrive adds them itself.
  Headers headers;
  // Left out, it is empty, and the request still goes as JSON with a declared length of 0 unless
  // the later fields say otherwise.
  std::string body;
  std::string content_type = "application/json";  // empty: no Content-Type header
  bool declare_length = true;                     // false: chunked, no length declared
  // The path, with a query after '?' if the case needs one. Arrive puts the whole text in the
  // request and only the part before '?' in the exchange's path.
  std::string target = "/katn/base/route";
};

// The exchange as the handler finds it: the connection has parsed the head and set
// read_body; the body-size layer has planned the read and run it, so the body sits in
// req.body() (what the plan holds of it) and is marked read.
http::ExchangePtr Arrive(const Sent& s) {
  // Shared, because the caller keeps the exchange after this function ends and the read_body
  // closure below has to refer back to it.
  auto ex = std::make_shared<http::Exchange>();
  ex->req.method(http::bhttp::verb::post);
  ex->req.target(s.target);
  ex->req.version(11);
  ex->req.set(field::host, "127.0.0.1");
  // Leaving the header out is different from sending it blank, and an empty content_type asks for
  // the first.
  if (!s.content_type.empty()) ex->req.set(field::content_type, s.content_type);
  // insert keeps fields of the same name side by side, where set would replace the earlier one.
  // The cases that send userId or appId twice depend on it: with set, only the last value would
  // reach the binder and nothing would be refused.
  for (const auto& [name, value] : s.headers) ex->req.insert(name, value);
  if (s.declare_length) {
    // An empty body is declared too, as a length of 0, so it differs from the chunked case, where
    // the request gives no length at all.
    ex->req.content_length(s.body.size());
  } else {
    // The body is still handed over in one piece by read_body below. Only the head differs, which
    // is what the cases about an undeclared length are after.
    ex->req.chunked(true);
  }
  ex->peer = "127.0.0.1:40000";
  // With no '?' find gives npos and substr keeps the whole target. "/katn/base/getLabel?a=%4"
  // becomes "/katn/base/getLabel".
  ex->path = s.target.substr(0, s.target.find('?'));
  ex->client_gone = [] { return false; };
  // read_body is stored in the exchange itself, so capturing the shared pointer would make the
  // exchange own itself and never be freed.
  std::weak_ptr<http::Exchange> weak = ex;
  // This is a coroutine, so its captures live in the closure and not in the coroutine frame. The
  // closure stays alive because the exchange holds it, and `ex` out here holds the exchange until
  // the read below has run. The body is captured by copy, which leaves it independent of the Sent
  // it came from.
  ex->read_body = [weak,
                   body = s.body](const http::BodyPlan& plan) -> asio::awaitable<platform::Status> {
    // The inner `ex` hides the outer one on purpose: the lambda may reach the exchange only
    // through the weak pointer, and holds it firmly just while it runs.
    auto ex = weak.lock();
    // A second read succeeds without doing anything, so the stored body, its size and the tap are
    // not touched twice.
    if (!ex || ex->body_read) co_return platform::Status{};
    // Checked before the tap and before anything is stored, so a refused body leaves the exchange
    // unread. A body of exactly plan.limit bytes still passes.
    if (body.size() > plan.limit) co_return platform::HttpError(413, "body limit exceeded");
    // The tap is given the whole body, while the exchange may keep only the start of it.
    if (plan.tap) plan.tap(body);
    // Keeps at most plan.hold bytes. body_size on the next line is the full length, so for a
    // longer body the two differ, and body_size is the one that tells how much the client sent.
    ex->req.body() = body.substr(0, plan.hold);
    ex->body_size = body.size();
    // Set last, once the body and its size are in place, since this flag is what makes a later
    // read return early.
    ex->body_read = true;
    co_return platform::Status{};
  };
  // The plan is made from the request as it stands, so the headers and the framing have to be set
  // before this line, and ReadBody below runs only after it.
  ex->body_plan = http::PlanBody(ex->req, 0);

  // A context of its own, run to the end here, so that no part of the read is still pending when
  // the exchange is returned.
  asio::io_context io;
  // Starts as an error, so a read whose completion handler never runs shows up as a failure
  // instead of passing for success.
  platform::Status read = platform::Err("body never read");
  asio::co_spawn(io, http::ReadBody(*ex),
                 [&read](std::exception_ptr, platform::Status st) { read = std::move(st); });
  io.run();
  // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
  // function that returns a pointer.
  EXPECT_TRUE(read) << read.error().message;
  EXPECT_TRUE(ex->body_read);
  return ex;
}

// Runs a binder as the handler does, to its end.
template <class T>
platform::Status BindNow(const http::Binder<T>& binder, http::Exchange& ex, T& record) {
  // The coroutine works on `ex` and `record` by reference. That holds because run() below does not
  // return before the binding is over, so neither can go out of scope under it.
  asio::io_context io;
  // Overwritten by the completion handler. If the coroutine were left suspended with no work in
  // the context, run() would return and this error would be the result.
  platform::Status st = platform::Err("binding never finished");
  asio::co_spawn(io, binder.Bind(ex, record),
                 [&st](std::exception_ptr, platform::Status got) { st = std::move(got); });
  // Blocks until the context has no work left, which is when the coroutine has ended and `st`
  // holds its outcome.
  io.run();
  return st;
}

// A record shown field by field, in declaration order, so that a value landing in the
// wrong member shows in the comparison.
class Shown {
 public:
  // Quotes keep an empty text visible as "" and set a text apart from an integer. The value is not
  // escaped, so a name holding a quote is shown with it bare, as in Name="<a"b& ...", and expected
  // texts have to be written that way.
  Shown& F(const char* name, const std::string& v) { return Add(name, "\"" + v + "\""); }
  // Written without quotes, so 0 and the text "0" look different in the comparison.
  Shown& F(const char* name, int64_t v) { return Add(name, std::to_string(v)); }
  // An empty list shows as [], and b1 and b2 as ["b1","b2"], with no blank after the comma.
  Shown& F(const char* name, const std::vector<std::string>& v) {
    std::string list = "[";
    // The first element opens with a quote alone and each later one with a comma and a quote,
    // which leaves no comma at the end.
    for (size_t i = 0; i < v.size(); ++i) list += (i ? ",\"" : "\"") + v[i] + "\"";
    return Add(name, list + "]");
  }
  // Lets a Show function return the chain of F calls directly. F gives a reference to a temporary,
  // and the text is copied out here before that temporary is destroyed at the end of the return
  // statement.
  operator std::string() const { return text_; }  // NOLINT: read where a text is compared

 private:
  // Joins the fields with one blank and returns the same object so that calls can be chained.
  // UserId and AppId give UserId="u1" AppId="a1".
  Shown& Add(const char* name, const std::string& v) {
    text_ += (text_.empty() ? "" : " ") + std::string(name) + "=" + v;
    return *this;
  }
  // Being empty also marks that no field has been added yet, which is how Add knows to leave out
  // the leading blank.
  std::string text_;
};

// Via picks the Show overload by record type, so each record bound through it needs one. A member
// left out of its overload is never compared, and a wrong value in it would go unnoticed. Bids is
// a single text in this record, and "b1,b2" is not split.
std::string Show(const IsCollAction& r) {
  return Shown().F("UserId", r.UserId).F("Bids", r.Bids).F("Label", r.Label).F("AppId", r.AppId);
}
// Here Bids is a list of texts, unlike the member of the same name in IsCollAction, so the two
// print differently: ["b1","b2"] against "b1,b2".
std::string Show(const BCAction& r) {
  return Shown()
      .F("UserId", r.UserId)
      .F("Bids", r.Bids)
      .F("Baction", r.Baction)
      .F("AppId", r.AppId);
}
// Pagenum, Pagesize and the two phone members are integers and print without quotes; the rest are
// texts.
std::string Show(const List& r) {
  return Shown()
      .F("UserId", r.UserId)
      .F("Pagenum", r.Pagenum)
      .F("Label", r.Label)
      .F("SelectTime", r.SelectTime)
      .F("Buyerclass", r.Buyerclass)
      .F("BuyerPhone", r.BuyerPhone)
      .F("WinnerPhone", r.WinnerPhone)
      .F("Pagesize", r.Pagesize)
      .F("AppId", r.AppId);
}
// Lids is one text even when it carries several values, as in "1,2", while Binfo is a list.
std::string Show(const LabelAction& r) {
  return Shown()
      .F("UserId", r.UserId)
      .F("Lids", r.Lids)
      .F("Lname", r.Lname)
      .F("Binfo", r.Binfo)
      .F("Laction", r.Laction)
      .F("AppId", r.AppId);
}
std::string Show(const GetLabelAction& r) {
  return Shown().F("UserId", r.UserId).F("AppId", r.AppId);
}
std::string Show(const AddLabel& r) {
  return Shown().F("UserId", r.UserId).F("Name", r.Name).F("AppId", r.AppId);
}
// Some members are filled from JSON names unlike their own: Keywords from "searchvalue",
// Hasbuyertel from "buyertel" and Haswinnertel from "winnertel". The expected texts use the member
// names and the request bodies the JSON names.
std::string Show(const AddSearchScreen& r) {
  return Shown()
      .F("UserId", r.UserId)
      .F("AppId", r.AppId)
      .F("Type", r.Type)
      .F("Keywords", r.Keywords)
      .F("Publishtime", r.Publishtime)
      .F("City", r.City)
      .F("Area", r.Area)
      .F("Subtype", r.Subtype)
      .F("Minprice", r.Minprice)
      .F("Maxprice", r.Maxprice)
      .F("Industry", r.Industry)
      .F("SelectType", r.SelectType)
      .F("Buyerclass", r.Buyerclass)
      .F("Hasbuyertel", r.Hasbuyertel)
      .F("Haswinnertel", r.Haswinnertel)
      .F("FileExists", r.FileExists)
      .F("Notkey", r.Notkey)
      .F("InKey", r.InKey);
}
std::string Show(const ShowSearchScreen& r) {
  return Shown().F("UserId", r.UserId).F("AppId", r.AppId).F("Type", r.Type);
}
// Id, a body member, is declared before the two headers, and AppId before UserId. That makes this
// record the one to show that headers are bound first: with both appId and id missing, the error
// names appId.
std::string Show(const DelSearchScreen& r) {
  return Shown().F("Id", r.Id).F("AppId", r.AppId).F("UserId", r.UserId);
}
// IsSearch is the one integer here. Only appId is required, so the cases about framing and values
// can use this record with a single header.
std::string Show(const NewestReq& r) {
  return Shown()
      .F("City", r.City)
      .F("IsSearch", r.IsSearch)
      .F("UserId", r.UserId)
      .F("AppId", r.AppId)
      .F("EntUserId", r.EntUserId);
}
std::string Show(const IncludedReq& r) { return Shown().F("AppId", r.AppId); }

// A route's binding as the handler runs it: a fresh, empty record, then the binder.
using Bind = std::function<platform::Result<std::string>(http::Exchange&)>;

// Turns a typed binder into a function of one common type, so that routes with different records
// can share a table. The text it returns is the shown record, or the binder's error.
template <class T>
Bind Via(const http::Binder<T>& binder) {
  // The binder is captured by reference, not copied, so the accessor that supplies it must return
  // a reference to an object that outlives the Bind constants below.
  return [&binder](http::Exchange& ex) -> platform::Result<std::string> {
    // The braces zero the integers and the record is new on each call, so a value seen afterwards
    // was put there by this binding or is a default.
    T record{};
    // On failure the record is dropped, so these tests do not look at what a failed binding had
    // already filled in.
    if (auto st = BindNow(binder, ex, record); !st) return st.error();
    return Show(record);
  };
}

// One constant for each record type. They are built while the program's globals are initialised,
// which means the binder accessors have to work that early. The case tables below refer to these
// objects.
const Bind kIsColl = Via(IsCollActionBinder());
const Bind kBCAction = Via(BCActionBinder());
const Bind kList = Via(ListBinder());
const Bind kLabel = Via(LabelActionBinder());
const Bind kGetLabel = Via(GetLabelActionBinder());
const Bind kAddLabel = Via(AddLabelBinder());
const Bind kAddScreen = Via(AddSearchScreenBinder());
const Bind kShowScreen = Via(ShowSearchScreenBinder());
const Bind kDelScreen = Via(DelSearchScreenBinder());
const Bind kNewest = Via(NewestReqBinder());
const Bind kIncluded = Via(IncludedReqBinder());

// The two headers that many of the records take. A case that needs one missing, repeated or under
// another spelling writes its own list instead.
const Headers kUser = {{"userId", "u1"}, {"appId", "a1"}};

// A case that must bind, filled by position: the name to report, the route's binding, the request
// and the expected text.
struct Fills {
  const char* name;
  // A reference to one of the constants above, so the std::function is not copied for each case.
  const Bind& bind;
  Sent sent;
  std::string want;  // the record, shown
};

void ExpectFills(const std::vector<Fills>& cases) {
  for (const auto& c : cases) {
    // All cases fail on the same two lines below, so without the name in the trace a failure would
    // not tell which case it was.
    SCOPED_TRACE(c.name);
    // A new exchange for each case, so nothing that one binding reads or marks as consumed carries
    // over to the next.
    auto ex = Arrive(c.sent);
    auto got = c.bind(*ex);
    // ASSERT because the next line dereferences the result, which holds no text on failure. It
    // also leaves the function, so the cases after a refused one are not run, while a wrong text
    // below lets the loop go on.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

// Every record once with every field sent, each with its own value: headers, and JSON
// texts, integers and text lists.
TEST(Binding, FullRequestFillsEveryField) {
  // The distinct values are what catches a swap of two members. BuyerPhone also checks the width:
  // 13800000000 does not fit in 32 bits and would come out as 915098112 if it were cut to them.
  ExpectFills({
      {"IsCollAction",
       kIsColl,
       {kUser, R"({"bids":"b1,b2","label":"l1"})"},
       R"(UserId="u1" Bids="b1,b2" Label="l1" AppId="a1")"},
      {"BCAction",
       kBCAction,
       {kUser, R"({"bids":["b1","b2"],"baction":"add"})"},
       R"(UserId="u1" Bids=["b1","b2"] Baction="add" AppId="a1")"},
      {"List",
       kList,
       {kUser, R"({"pagenum":2,"label":"l1","selectTime":"st","buyerclass":"bc",)"
               R"("buyerPhone":13800000000,"winnerPhone":7,"pagesize":50})"},
       R"(UserId="u1" Pagenum=2 Label="l1" SelectTime="st" Buyerclass="bc" )"
       R"(BuyerPhone=13800000000 WinnerPhone=7 Pagesize=50 AppId="a1")"},
      {"LabelAction",
       kLabel,
       {kUser, R"({"lids":"1,2","lname":"n1","binfo":["x","y"],"laction":"add"})"},
       R"(UserId="u1" Lids="1,2" Lname="n1" Binfo=["x","y"] Laction="add" AppId="a1")"},
      {"GetLabelAction", kGetLabel, {kUser, ""}, R"(UserId="u1" AppId="a1")"},
      {"AddLabel", kAddLabel, {kUser, R"({"name":"n1"})"}, R"(UserId="u1" Name="n1" AppId="a1")"},
      // "type" comes from the header here; the body member of that name is not read.
      {"AddSearchScreen",
       kAddScreen,
       {{{"userId", "u1"}, {"appId", "a1"}, {"type", "t-header"}},
        R"({"searchvalue":"kw","publishtime":"pt","city":"c","area":"ar","subtype":"st",)"
        R"("minprice":"1","maxprice":"2","industry":"ind","selectType":"sel",)"
        R"("buyerclass":"bc","buyertel":"y","winnertel":"n","fileExists":"fe",)"
        R"("notkey":"nk","inkey":"ik","type":"t-body"})"},
       R"(UserId="u1" AppId="a1" Type="t-header" Keywords="kw" Publishtime="pt" City="c" )"
       R"(Area="ar" Subtype="st" Minprice="1" Maxprice="2" Industry="ind" SelectType="sel" )"
       R"(Buyerclass="bc" Hasbuyertel="y" Haswinnertel="n" FileExists="fe" Notkey="nk" )"
       R"(InKey="ik")"},
      // The reverse: "type" is a body member and the header is not read.
      {"ShowSearchScreen",
       kShowScreen,
       {{{"userId", "u1"}, {"appId", "a1"}, {"type", "t-header"}}, R"({"type":"t-body"})"},
       R"(UserId="u1" AppId="a1" Type="t-body")"},
      {"DelSearchScreen",
       kDelScreen,
       {kUser, R"({"id":"i1"})"},
       R"(Id="i1" AppId="a1" UserId="u1")"},
      {"NewestReq",
       kNewest,
       {{{"userId", "u1"}, {"appId", "a1"}, {"entUserId", "e1"}}, R"({"city":"c1","isSearch":1})"},
       R"(City="c1" IsSearch=1 UserId="u1" AppId="a1" EntUserId="e1")"},
      {"IncludedReq", kIncluded, {{{"appId", "a9"}}, ""}, R"(AppId="a9")"},
  });
}

// Only what a record requires: absent optional fields stay empty, 0 or an empty list, and
// the one defaulted header takes its default.
TEST(Binding, AbsentOptionalFieldsStayZeroAndDefaultsApply) {
  // An empty body is fine even though the content type is JSON: with a declared length of 0 there
  // is nothing to decode. That differs from a body of blanks, which RefusalTexts expects to fail.
  // Null is accepted here only because these fields are optional; for a required one it is an
  // error of its own. For the defaulted appId, a missing header gives "10000" and an empty one
  // gives "".
  ExpectFills({
      {"IsCollAction without label",
       kIsColl,
       {kUser, R"({"bids":"b"})"},
       R"(UserId="u1" Bids="b" Label="" AppId="a1")"},
      {"List with only what it requires",
       kList,
       {kUser, R"({"pagenum":1,"label":"l","pagesize":10})"},
       R"(UserId="u1" Pagenum=1 Label="l" SelectTime="" Buyerclass="" BuyerPhone=0 )"
       R"(WinnerPhone=0 Pagesize=10 AppId="a1")"},
      {"LabelAction without binfo",
       kLabel,
       {kUser, R"({"lids":"1","lname":"n","laction":"del"})"},
       R"(UserId="u1" Lids="1" Lname="n" Binfo=[] Laction="del" AppId="a1")"},
      {"AddSearchScreen with only what it requires",
       kAddScreen,
       {kUser, R"({"searchvalue":"kw","publishtime":"pt","selectType":"sel"})"},
       R"(UserId="u1" AppId="a1" Type="" Keywords="kw" Publishtime="pt" City="" Area="" )"
       R"(Subtype="" Minprice="" Maxprice="" Industry="" SelectType="sel" Buyerclass="" )"
       R"(Hasbuyertel="" Haswinnertel="" FileExists="" Notkey="" InKey="")"},
      {"ShowSearchScreen without a body",
       kShowScreen,
       {kUser, ""},
       R"(UserId="u1" AppId="a1" Type="")"},
      {"NewestReq with only appId and no body",
       kNewest,
       {{{"appId", "a1"}}, ""},
       R"(City="" IsSearch=0 UserId="" AppId="a1" EntUserId="")"},
      {"NewestReq with entUserId and no userId",
       kNewest,
       {{{"appId", "a1"}, {"entUserId", "e1"}}},
       R"(City="" IsSearch=0 UserId="" AppId="a1" EntUserId="e1")"},
      {"IncludedReq without appId", kIncluded, {{}, ""}, R"(AppId="10000")"},
      // A header sent empty is present: the default is for a missing one.
      {"IncludedReq with an empty appId", kIncluded, {{{"appId", ""}}, ""}, R"(AppId="")"},
      // Null counts as absent for an optional field, of each kind.
      {"List with optional members null",
       kList,
       {kUser, R"({"pagenum":1,"label":"l","pagesize":10,"selectTime":null,)"
               R"("buyerclass":null,"buyerPhone":null,"winnerPhone":null})"},
       R"(UserId="u1" Pagenum=1 Label="l" SelectTime="" Buyerclass="" BuyerPhone=0 )"
       R"(WinnerPhone=0 Pagesize=10 AppId="a1")"},
      {"LabelAction with binfo null",
       kLabel,
       {kUser, R"({"lids":"1","lname":"n","binfo":null,"laction":"del"})"},
       R"(UserId="u1" Lids="1" Lname="n" Binfo=[] Laction="del" AppId="a1")"},
  });
}

// How headers, the body's framing and the JSON values are read when binding succeeds.
TEST(Binding, HeaderNamesBodyFramingAndValues) {
  // A body that is not read leaves the members at their empty values, which succeeds here because
  // the body members of NewestReq are all optional. A list may also come as a string whose text is
  // a JSON array: "[\"b1\", \"b2\"]" is decoded a second time and gives two elements, with blanks
  // allowed around it. 1e400 passes only in members that no field reads. The literal holding \xfe
  // is split before "b" because the compiler would otherwise take the b as a further hex digit of
  // the escape.
  ExpectFills({
      {"header names match whatever their case",
       kGetLabel,
       {{{"USERID", "u2"}, {"appid", "a2"}}},
       R"(UserId="u2" AppId="a2")"},
      {"header values are taken unchanged",
       kGetLabel,
       {{{"userId", "U 1,\xe7\x94\xa8"}, {"appId", "a1"}}},
       "UserId=\"U 1,\xe7\x94\xa8\" AppId=\"a1\""},
      {"a repeated header that fills no field is not looked at",
       kIncluded,
       {{{"userId", "u1"}, {"userId", "u2"}}},
       R"(AppId="10000")"},
      {"a content type with parameters", kNewest,
       Sent{{{"appId", "a1"}}, R"({"city":"c"})", "application/json; charset=utf-8"},
       R"(City="c" IsSearch=0 UserId="" AppId="a1" EntUserId="")"},
      {"a JSON body sent as text/plain is not read", kNewest,
       Sent{{{"appId", "a1"}}, R"({"city":"c"})", "text/plain"},
       R"(City="" IsSearch=0 UserId="" AppId="a1" EntUserId="")"},
      {"the content type test is case-sensitive", kNewest,
       Sent{{{"appId", "a1"}}, R"({"city":"c"})", "Application/JSON"},
       R"(City="" IsSearch=0 UserId="" AppId="a1" EntUserId="")"},
      {"a body without a declared length is not read", kNewest,
       Sent{{{"appId", "a1"}}, R"({"city":"c"})", "application/json", false},
       R"(City="" IsSearch=0 UserId="" AppId="a1" EntUserId="")"},
      {"a well-formed form body and query", kGetLabel,
       Sent{kUser, "a=1&b=%41+c", "application/x-www-form-urlencoded", true,
            "/katn/base/getLabel?x=%7e&y="},
       R"(UserId="u1" AppId="a1")"},
      {"anything after the JSON value is ignored",
       kNewest,
       {{{"appId", "a1"}}, R"({"city":"c"} trailing {)"},
       R"(City="c" IsSearch=0 UserId="" AppId="a1" EntUserId="")"},
      {"member names match by exact case; other members are ignored",
       kNewest,
       {{{"appId", "a1"}}, R"({"City":"x","CITY":"y","city":"c","isSearch":0,"other":[1]})"},
       R"(City="c" IsSearch=0 UserId="" AppId="a1" EntUserId="")"},
      {"texts are unescaped and kept whole",
       kAddLabel,
       {kUser, R"({"name":"\u003ca\"b\u0026 \u5317\u4eac"})"},
       "UserId=\"u1\" Name=\"<a\"b& \xe5\x8c\x97\xe4\xba\xac\" AppId=\"a1\""},
      {"integers at the ends of the 64-bit range, zero and negative values",
       kList,
       {kUser, R"({"pagenum":0,"label":"","buyerPhone":9223372036854775807,)"
               R"("winnerPhone":-9223372036854775808,"pagesize":-1})"},
       R"(UserId="u1" Pagenum=0 Label="" SelectTime="" Buyerclass="" )"
       R"(BuyerPhone=9223372036854775807 WinnerPhone=-9223372036854775808 Pagesize=-1 )"
       R"(AppId="a1")"},
      {"an empty list",
       kBCAction,
       {kUser, R"({"bids":[],"baction":"a"})"},
       R"(UserId="u1" Bids=[] Baction="a" AppId="a1")"},
      {"a list given as a string that holds a JSON array",
       kBCAction,
       {kUser, R"({"bids":"[\"b1\", \"b2\"]","baction":"a"})"},
       R"(UserId="u1" Bids=["b1","b2"] Baction="a" AppId="a1")"},
      {"blanks around the array of a list given as a string",
       kBCAction,
       {kUser, R"({"bids":"\n [\"b1\"] \t","baction":"a"})"},
       R"(UserId="u1" Bids=["b1"] Baction="a" AppId="a1")"},
      {"numbers beyond a double in members no field reads",
       kNewest,
       {{{"appId", "a1"}}, R"({"x":1e400,"y":{"z":[-1E999]},"city":"c"})"},
       R"(City="c" IsSearch=0 UserId="" AppId="a1" EntUserId="")"},
      // Text that is not UTF-8 is repaired as JSON decoders do, one U+FFFD for each bad
      // byte and for each lone surrogate escape.
      {"bytes that are not UTF-8",
       kAddLabel,
       {kUser,
        "{\"name\":\"a\xff\xfe"
        "b\"}"},
       "UserId=\"u1\" Name=\"a\xef\xbf\xbd\xef\xbf\xbd"
       "b\" AppId=\"a1\""},
      {"a lone surrogate escape, in a list too",
       kBCAction,
       {kUser, R"({"bids":["\ud800x","\udfff"],"baction":"\ud83d\ude00"})"},
       "UserId=\"u1\" Bids=[\"\xef\xbf\xbdx\",\"\xef\xbf\xbd\"] Baction=\"\xf0\x9f\x98\x80\" "
       "AppId=\"a1\""},
      // A form body of either kind is parsed and, being well formed, binds nothing.
      {"a multipart form", kGetLabel,
       Sent{kUser, "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--b--\r\n",
            "multipart/form-data; boundary=b"},
       R"(UserId="u1" AppId="a1")"},
  });
}

// A case that must fail, filled by position like Fills, with the error's text in place of the
// record.
struct Refusal {
  const char* name;
  const Bind& bind;
  Sent sent;
  std::string want;     // the error's text
  // Used where the rest of the message comes from the JSON decoder, so the test does not depend on
  // its exact wording.
  bool prefix = false;  // the text only begins with `want` (the decoder's own words follow)
};

// Every binding rule's error text, and which rule speaks first when several are broken.
TEST(Binding, RefusalTexts) {
  // A body that does not decode is quoted in the error between backticks, followed by the
  // decoder's reason. Two cases expect this same text, one on a route with a required member and
  // one without.
  const std::string kArrayNotObject =
      "string: `[1]`, error: `json: cannot decode an array into an object`";
  // The cases fix the order of the stages: urlencoded form body, query, multipart body, headers,
  // JSON body, then members as declared. With a=%zz in a form body and b=%yy in the query the
  // error names %zz, but with a broken multipart body it names %yy. They also keep three errors
  // apart: a missing text or integer "is not set", a required null "mustn't be nil", and a missing
  // required list is reported as a type mismatch.
  const Refusal cases[] = {
      // Headers.
      {"required header missing",
       kIsColl,
       {{{"appId", "a1"}}, R"({"bids":"b"})"},
       "field userId is not set"},
      {"required header missing on a route with optional headers",
       kNewest,
       {{}, "{}"},
       "field appId is not set"},
      {"headers are bound before the body is looked at",
       kIsColl,
       {{{"userId", "u1"}}, "[1]"},
       "field appId is not set"},
      {"headers first, whatever the declaration order",
       kDelScreen,
       {{{"userId", "u1"}}, "{}"},
       "field appId is not set"},
      {"a header sent twice",
       kIsColl,
       {{{"userId", "u1"}, {"userId", "u2"}, {"appId", "a1"}}, R"({"bids":"b"})"},
       "error: the value in map is not string, but slice"},
      {"a header sent twice under names that differ in case",
       kGetLabel,
       {{{"userId", "u1"}, {"USERID", "u2"}, {"appId", "a1"}}},
       "error: the value in map is not string, but slice"},
      {"an optional header sent twice",
       kNewest,
       {{{"appId", "a1"}, {"entUserId", "e1"}, {"entUserId", "e2"}}},
       "error: the value in map is not string, but slice"},
      {"a defaulted header sent twice",
       kIncluded,
       {{{"appId", "a1"}, {"appId", "a2"}}},
       "error: the value in map is not string, but slice"},

      // Missing members, one of each kind; the first in declaration order names the error.
      {"required text member missing", kIsColl, {kUser, "{}"}, "field bids is not set"},
      {"required integer member missing",
       kList,
       {kUser, R"({"label":"l","pagesize":1})"},
       "field pagenum is not set"},
      {"required list member missing",
       kBCAction,
       {kUser, R"({"baction":"a"})"},
       "error: type mismatch for field bids"},
      {"first missing member in declaration order",
       kList,
       {kUser, "{}"},
       "field pagenum is not set"},
      {"later required member missing",
       kList,
       {kUser, R"({"pagenum":1,"label":"l"})"},
       "field pagesize is not set"},
      {"member named in another case",
       kIsColl,
       {kUser, R"({"Bids":"b"})"},
       "field bids is not set"},
      {"body sent as text/plain is not read", kIsColl, Sent{kUser, R"({"bids":"b"})", "text/plain"},
       "field bids is not set"},
      {"body without a declared length is not read", kIsColl,
       Sent{kUser, R"({"bids":"b"})", "application/json", false}, "field bids is not set"},
      {"list member of an unread body", kBCAction,
       Sent{kUser, R"({"bids":["b"],"baction":"a"})", "text/plain"},
       "error: type mismatch for field bids"},

      // Null.
      {"null text", kIsColl, {kUser, R"({"bids":null})"}, "field bids mustn't be nil"},
      {"null integer",
       kList,
       {kUser, R"({"pagenum":null,"label":"l","pagesize":1})"},
       "field pagenum mustn't be nil"},
      {"null list",
       kBCAction,
       {kUser, R"({"bids":null,"baction":"a"})"},
       "field bids mustn't be nil"},

      // Values of the wrong kind.
      {"number for text", kIsColl, {kUser, R"({"bids":1})"}, "error: type mismatch for field bids"},
      {"bool for text",
       kAddLabel,
       {kUser, R"({"name":true})"},
       "error: type mismatch for field name"},
      {"array for text",
       kAddLabel,
       {kUser, R"({"name":["n"]})"},
       "error: type mismatch for field name"},
      {"string for integer",
       kList,
       {kUser, R"({"pagenum":"1","label":"l","pagesize":1})"},
       "error: type mismatch for field pagenum"},
      {"bool for integer",
       kNewest,
       {{{"appId", "a1"}}, R"({"isSearch":true})"},
       "error: type mismatch for field isSearch"},
      {"object for list",
       kBCAction,
       {kUser, R"({"bids":{},"baction":"a"})"},
       "error: type mismatch for field bids"},
      {"list holding a number",
       kBCAction,
       {kUser, R"({"bids":["b",1],"baction":"a"})"},
       "error: type mismatch for field bids"},
      {"string that holds no JSON array, for a list",
       kBCAction,
       {kUser, R"({"bids":"b1","baction":"a"})"},
       "error: type mismatch for field bids"},
      {"string holding an array of numbers, for a list",
       kLabel,
       {kUser, R"({"lids":"1","lname":"n","binfo":"[1]","laction":"a"})"},
       "error: type mismatch for field binfo"},
      {"string holding an array and more, for a list",
       kBCAction,
       {kUser, R"({"bids":"[\"a\"] junk","baction":"a"})"},
       "error: type mismatch for field bids"},
      {"string holding two arrays, for a list",
       kLabel,
       {kUser, R"({"lids":"1","lname":"n","binfo":"[\"a\"][\"b\"]","laction":"a"})"},
       "error: type mismatch for field binfo"},
      {"number beyond a double, for text",
       kIsColl,
       {kUser, R"({"bids":-1e999})"},
       "error: type mismatch for field bids"},
      {"optional member of the wrong kind",
       kNewest,
       {{{"appId", "a1"}}, R"({"city":1})"},
       "error: type mismatch for field city"},

      // Integers that do not parse.
      {"fraction",
       kList,
       {kUser, R"({"pagenum":1.5,"label":"l","pagesize":1})"},
       "not a whole number: \"1.5\""},
      {"whole number written with a fraction",
       kList,
       {kUser, R"({"pagenum":1,"label":"l","pagesize":2.0})"},
       "not a whole number: \"2.0\""},
      {"exponent",
       kNewest,
       {{{"appId", "a1"}}, R"({"isSearch":1e3})"},
       "not a whole number: \"1e3\""},
      {"exponent beyond a double",
       kNewest,
       {{{"appId", "a1"}}, R"({"isSearch":1e400})"},
       "not a whole number: \"1e400\""},
      {"above the 64-bit range",
       kList,
       {kUser, R"({"pagenum":9223372036854775808,"label":"l","pagesize":1})"},
       "a whole number outside the 64-bit range: \"9223372036854775808\""},
      {"below the 64-bit range",
       kList,
       {kUser, R"({"pagenum":-9223372036854775809,"label":"l","pagesize":1})"},
       "a whole number outside the 64-bit range: \"-9223372036854775809\""},

      // Bodies that are not one JSON object.
      {"array body", kIsColl, {kUser, "[1]"}, kArrayNotObject},
      {"array body on a route whose members are all optional",
       kNewest,
       {{{"appId", "a1"}}, "[1]"},
       kArrayNotObject},
      {"string body",
       kNewest,
       {{{"appId", "a1"}}, R"("s")"},
       "string: `\"s\"`, error: `json: cannot decode a string into an object`"},
      {"number body",
       kNewest,
       {{{"appId", "a1"}}, "1"},
       "string: `1`, error: `json: cannot decode a number into an object`"},
      {"boolean body",
       kNewest,
       {{{"appId", "a1"}}, "true"},
       "string: `true`, error: `json: cannot decode a boolean into an object`"},
      {"null body",
       kNewest,
       {{{"appId", "a1"}}, "null"},
       "string: `null`, error: `json: cannot decode null into an object`"},
      {"truncated JSON", kIsColl, {kUser, R"({"bids":)"}, "string: `{\"bids\":`, error: `", true},
      {"malformed JSON", kIsColl, {kUser, R"({bids:"b"})"}, "string: `{", true},
      {"blank body with a JSON content type",
       kNewest,
       {{{"appId", "a1"}}, "  "},
       "string: `",
       true},

      // Query and form, checked before anything else.
      {"bad escape in the query", kIsColl,
       Sent{kUser, R"({"bids":"b"})", "application/json", true, "/katn/base/isColled?a=%zz"},
       "invalid URL escape \"%zz\""},
      {"escape cut short at the end of the query", kGetLabel,
       Sent{kUser, "", "", true, "/katn/base/getLabel?a=%4"}, "invalid URL escape \"%4\""},
      {"semicolon in the query", kGetLabel,
       Sent{kUser, "", "", true, "/katn/base/getLabel?a=1;b=2"},
       "invalid semicolon separator in query"},
      {"query checked before the headers", kGetLabel,
       Sent{{}, "", "", true, "/katn/base/getLabel?a=%zz"}, "invalid URL escape \"%zz\""},
      {"bad escape in a form body", kGetLabel,
       Sent{kUser, "a=%zz", "application/x-www-form-urlencoded"}, "invalid URL escape \"%zz\""},
      {"a form-urlencoded body is parsed before the query", kGetLabel,
       Sent{kUser, "a=%zz", "application/x-www-form-urlencoded", true, "/katn/base/getLabel?b=%yy"},
       "invalid URL escape \"%zz\""},
      {"a multipart body after it", kGetLabel,
       Sent{kUser, "junk", "multipart/form-data; boundary=b", true, "/katn/base/getLabel?b=%yy"},
       "invalid URL escape \"%yy\""},
      {"multipart form without a boundary", kIsColl,
       Sent{kUser, "--b\r\n\r\n\r\n--b--", "multipart/form-data"},
       "multipart: no boundary parameter in Content-Type"},
      {"multipart form without its closing delimiter", kIsColl,
       Sent{kUser, "--b\r\n\r\n{}", "multipart/form-data; boundary=b"},
       "multipart: the body ends before its closing boundary delimiter"},
      {"multipart form checked before the headers", kIsColl,
       Sent{{}, "--b\r\nbad line\r\n\r\n\r\n--b--", "Multipart/Form-Data; boundary=\"b\""},
       "multipart: malformed header line in part 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = Arrive(c.sent);
    auto got = c.bind(*ex);
    // The message is evaluated only when the assertion fails, that is when a record was bound, so
    // dereferencing the result there is valid and shows what got through.
    ASSERT_FALSE(got) << "bound " << *got;
    if (c.prefix) {
      // rfind with position 0 can match only at the very start, so this is a prefix test: 0 when
      // the message begins with the text, npos otherwise.
      EXPECT_EQ(got.error().message.rfind(c.want, 0), 0u) << got.error().message;
    } else {
      EXPECT_EQ(got.error().message, c.want);
    }
  }
}

// Binding reads at most the first 8 MiB of a JSON body: an object that ends within them
// binds, one that runs past them is cut and fails to decode.
TEST(Binding, JsonBodyCap) {
  const std::string head = R"({"bids":")";
  const std::string tail = R"("})";
  // head is 9 bytes and tail 2, so this many filler bytes make a body of exactly kMaxJsonBody:
  // 8388608 - 11 = 8388597.
  const size_t fits = http::kMaxJsonBody - head.size() - tail.size();

  auto ex = Arrive({kUser, head + std::string(fits, 'x') + tail});
  IsCollAction record;
  auto st = BindNow(IsCollActionBinder(), *ex, record);
  // The error for a body that does not decode quotes that body, so the message is cut to 200
  // characters to keep megabytes of x out of the test log.
  ASSERT_TRUE(st) << st.error().message.substr(0, 200);
  // The length is enough to show that nothing was cut off, and a failure prints two numbers
  // instead of the text.
  EXPECT_EQ(record.Bids.size(), fits);
  EXPECT_EQ(ex->body_consumed, http::kMaxJsonBody);

  // One byte more, and the cut at the cap drops just the closing brace. What remains ends after
  // the value's closing quote, which is not a complete object.
  ex = Arrive({kUser, head + std::string(fits + 1, 'x') + tail});
  st = BindNow(IsCollActionBinder(), *ex, record);
  ASSERT_FALSE(st);
  // The quoted body starts with the head and the first filler bytes, which shows that the decoder
  // was given the start of this body and failed on it.
  EXPECT_EQ(st.error().message.rfind("string: `" + head + "xxx", 0), 0u);
  // Still the cap and not the body's size, which is one byte more: what lies past the cap does not
  // count as consumed.
  EXPECT_EQ(ex->body_consumed, http::kMaxJsonBody);
}

// The form stage reads a form body whole, whatever becomes of the binding after it, so the
// request log finds none of it unread.
TEST(Binding, FormBodiesAreConsumed) {
  // The first request goes on to fail on the bad escape in its query, after the form body has been
  // parsed, and the second has neither of the headers. In both the body must count as read
  // although the binding fails.
  for (const Sent& sent : {
           Sent{kUser, "a=1&b=2", "application/x-www-form-urlencoded", true,
                "/katn/base/getLabel?bad=%zz"},
           Sent{{}, "a=1", "application/x-www-form-urlencoded"},
           Sent{kUser, "--b\r\n\r\nx\r\n--b--", "multipart/form-data; boundary=b"},
       }) {
    // The first two requests share a content type, so the target is added to tell them apart.
    SCOPED_TRACE(sent.content_type + " " + sent.target);
    auto ex = Arrive(sent);
    // Needed only as somewhere to bind into. Neither the record nor the returned status is
    // checked, because the test is about the count below.
    GetLabelAction record;
    (void)BindNow(GetLabelActionBinder(), *ex, record);
    // Compared with the length that was sent, so a stage that stopped early would show: for
    // "a=1&b=2" the count has to be 7.
    EXPECT_EQ(ex->body_consumed, sent.body.size());
  }
}

}  // namespace
}  // namespace types
