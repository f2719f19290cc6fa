// The twelve routes end to end: real HTTP on loopback, the service process, and an
// in-process backend whose replies each case scripts.

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "tests/fixtures/fake_backend.h"
#include "tests/fixtures/gzip.h"
#include "tests/fixtures/http_client.h"
#include "tests/fixtures/service.h"

namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Headers of a complete JSON request. Members of a body are bound only under a JSON Content-Type:
// in BindingErrors the same {"bids":"b"} sent as text/plain ends in "field bids is not set". The
// u1 and a1 here are what the expected backend requests below contain.
const Headers kUser = {{"userId", "u1"}, {"appId", "a1"}, {"Content-Type", "application/json"}};

// A service process of its own with its own backend. The member order matters: proc is declared
// last of the three, so it is destroyed first, while the files and the backend it uses still
// exist.
struct Stack {
  explicit Stack(const std::string& extra = "") {
    // The backend picks its address when it is constructed, so the address can go into the
    // configuration here. Both configuration texts have to be in place before Start(), as the
    // process is launched from them.
    files.tnbase = "TnBase:\n  Endpoints: [" + backend.address() + "]\n";
    files.main_extra = extra;
    proc = files.Start();
    // The outcome is stored, not asserted, because gtest's fatal assertions cannot be used in a
    // constructor. Each user of a Stack checks up first and prints the process's error output if
    // it is false.
    up = testkit::WaitForPort(files.port, 15s);
  }
  testkit::HttpResponse Post(const std::string& path, const Headers& h,
                             const std::string& body = "") {
    return testkit::HttpDo(files.port, "POST", path, h, body);
  }
  testkit::FakeBackend backend;
  testkit::ServiceFiles files;
  std::unique_ptr<testkit::Process> proc;
  bool up = false;
};

// The tests of this suite share one service process and one backend, which saves a start-up per
// test. State inside the process, such as a breaker's counts, therefore carries over from test to
// test; tests that open a breaker or need other limits build their own Stack.
class Endpoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stack_ = new Stack(); }
  static void TearDownTestSuite() { delete stack_; }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so a service that did not start is
    // reported with its own error output and not as a row of failed requests.
    ASSERT_TRUE(stack_->up) << stack_->proc->err();
    // Calls recorded by the previous test are dropped, so counts such as Calls().size() start from
    // zero. Replies are scripted after this point.
    stack_->backend.Clear();
  }
  static Stack* stack_;
};
Stack* Endpoints::stack_ = nullptr;

// Each case follows one request both ways: headers and body are bound to a record, the record
// becomes the backend message compared with sent, and the scripted reply becomes the envelope
// compared with want. Where a header and a body member share a name, the route decides: with type
// as "hdr" in the header and "body" in the JSON, showSearchScreen passes on "body" and
// addSearchScreen passes on "hdr".
TEST_F(Endpoints, RecordsToMessagesAndRepliesToEnvelopes) {
  struct Case {
    const char* path;
    Headers headers;
    std::string body;
    // The bare method name, as the backend's Set() takes it; the recorded call has it with the
    // service prefix, /tncol.tnbase/ in front.
    const char* method;
    // The backend's message in protobuf text format. A data field that is present but holds
    // nothing, "data {}", gives "data":{} in the envelope. With no data in the reply the route's
    // own zero value appears instead: false for collAction with err_code 3, null for
    // delSearchScreen with err_code 1.
    std::string reply;
    // Fields at their zero value do not appear in text format: pagenum 0 with pagesize -1 is sent
    // as just pagesize: -1. A list written as a JSON string is unpacked by collAction, so
    // "[\"b1\",\"b2\"]" becomes two bids, while isColled keeps "b1,b2" as one text.
    std::string sent;  // the backend request, one line of text format
    std::string want;  // the whole reply body
  } cases[] = {
      {"/katn/base/isColled", kUser, R"({"bids":"b1,b2"})", "IsCollAction",
       R"(data { iscoll: true labels { id: "l1" labelname: "x<y" } bids: "b1" })",
       R"(userId: "u1" bids: "b1,b2" appId: "a1")",
       R"({"error_code":0,"error_msg":"","data":{"iscoll":true,"labels":[{"id":"l1","labelname":"x\u003cy"}],"bids":["b1"]}})"},
      {"/katn/base/isColled", kUser, R"({"bids":"b","label":"L"})", "IsCollAction", "data {}",
       R"(userId: "u1" bids: "b" label: "L" appId: "a1")",
       R"({"error_code":0,"error_msg":"","data":{}})"},
      {"/katn/base/collAction", kUser, R"({"bids":[],"baction":"add"})", "BCAction",
       R"(err_code: 3 err_msg: "x")", R"(userId: "u1" baction: "add" appId: "a1")",
       R"({"error_code":3,"error_msg":"x","data":false})"},
      {"/katn/base/collAction", kUser, R"({"bids":"[\"b1\",\"b2\"]","baction":"del"})", "BCAction",
       "status: true", R"(userId: "u1" bids: "b1" bids: "b2" baction: "del" appId: "a1")",
       R"({"error_code":0,"error_msg":"","data":true})"},
      {"/katn/base/collList", kUser, R"({"pagenum":0,"pagesize":-1,"label":"L","buyerPhone":9})",
       "List",
       R"(ldata { count: 9007199254740993 res { id: "a1" title: "T" publishtime: 123 s_subscopeclass: "s" s_winner: "w" } })",
       R"(userId: "u1" buyerPhone: 9 pagesize: -1 appId: "a1")",
       R"({"error_code":0,"error_msg":"","data":{"count":9007199254740993,"res":[{"id":"a1","title":"T","s_subscopeclass":"s","publishtime":123,"s_winner":"w"}]}})"},
      {"/katn/base/collList", kUser, R"({"pagenum":1,"pagesize":10,"label":""})", "List", "",
       R"(userId: "u1" pagenum: 1 pagesize: 10 appId: "a1")",
       R"({"error_code":0,"error_msg":"","data":null})"},
      {"/katn/base/getLabel",
       {{"userId", "u1"}, {"appId", "a1"}},
       "",
       "GetLabelAction",
       "",
       R"(userId: "u1" appId: "a1")",
       R"({"error_code":0,"error_msg":"","data":null})"},
      {"/katn/base/getLabel",
       {{"USERID", "u2"}, {"appid", "a2"}},
       "",
       "GetLabelAction",
       R"(labels { lid: "1" lname: "重要" lcount: 2 } labels { lid: "2" })",
       R"(userId: "u2" appId: "a2")",
       R"({"error_code":0,"error_msg":"","data":[{"lid":"1","lname":"重要","lcount":2},{"lid":"2"}]})"},
      {"/katn/base/addLabel", kUser, R"({"name":"n"})", "Addlabel", R"(err_code: 5 err_msg: "dup")",
       R"(userId: "u1" name: "n" appId: "a1")", R"({"error_code":5,"error_msg":"dup","data":""})"},
      {"/katn/base/label", kUser, R"({"lids":"1,2","lname":"x","laction":"set"})", "LabelAction",
       "status: true", R"(userId: "u1" lids: "1,2" lname: "x" laction: "set" appId: "a1")",
       R"({"error_code":0,"error_msg":"","data":true})"},
      {"/katn/base/showSearchScreen",
       {{"userId", "u1"}, {"appId", "a1"}, {"type", "hdr"}, {"Content-Type", "application/json"}},
       R"({"type":"body"})",
       "ShowSearch",
       R"(data { id: "s1" isPay: true searchvalue: "k" })",
       R"(userId: "u1" type: "body" appId: "a1")",
       R"({"error_code":0,"error_msg":"","data":[{"searchvalue":"k","id":"s1","isPay":true}]})"},
      {"/katn/base/addSearchScreen",
       {{"userId", "u1"}, {"appId", "a1"}, {"type", "hdr"}, {"Content-Type", "application/json"}},
       R"({"searchvalue":"k","publishtime":"p","selectType":"s","type":"body","inkey":"i","buyertel":"1"})",
       "AddSearch",
       R"(err_msg: "ok")",
       R"(userId: "u1" type: "hdr" keywords: "k" publishTime: "p" selectType: "s" hasBuyerTel: "1" inKey: "i" appId: "a1")",
       R"({"error_code":0,"error_msg":"ok","data":null})"},
      {"/katn/base/checkSearchScreen", kUser,
       R"({"searchvalue":"k","publishtime":"p","selectType":"s","inkey":"i"})", "CheckSearch",
       R"(data: "fine")",
       R"(userId: "u1" keywords: "k" publishTime: "p" selectType: "s" appId: "a1")",
       R"({"error_code":0,"error_msg":"","data":"fine"})"},
      {"/katn/base/delSearchScreen", kUser, R"({"id":"s1"})", "DelSearch", "err_code: 1",
       R"(id: "s1" userId: "u1" appId: "a1")", R"({"error_code":1,"error_msg":"","data":null})"},
      {"/katn/base/newest",
       {{"appId", "a1"}},
       "",
       "NewestBidding",
       R"(data { count: 0 subFlag: "f" })",
       R"(appId: "a1")",
       R"({"error_code":0,"error_msg":"","data":{"subFlag":"f"}})"},
      {"/katn/base/newest",
       {{"appId", "a1"}, {"entUserId", "e1"}, {"Content-Type", "application/json"}},
       R"({"city":"北京","isSearch":2})",
       "NewestBidding",
       R"(data { isVip: true list { title: "招标" budget: 1200 publishTime: 1700000000 } history: "h" })",
       R"(city: "北京" isSearch: 2 appId: "a1" entUserId: "e1")",
       R"({"error_code":0,"error_msg":"","data":{"isVip":true,"list":[{"budget":1200,"publishTime":1700000000,"title":"招标"}],"history":["h"]}})"},
      {"/katn/base/included",
       {},
       "",
       "Included",
       "",
       R"(AppId: "10000")",
       R"({"error_code":0,"error_msg":"","data":{"bid":0,"bidDayUpdate":0,"bidDayUpdateUnit":"","bidDayUpdateUnitAppend":"","bidField":0,"bidFieldUnit":"","bidFieldUnitAppend":"","bidUnit":"","bidUnitAppend":"","buyer":0,"buyerUnit":"","buyerUnitAppend":"","day":0,"ent":0,"entUnit":"","entUnitAppend":"","fieldAccuracy":0,"fieldAccuracyUnit":"","fieldAccuracyUnitAppend":"","month":0,"project":0,"projectUnit":"","projectUnitAppend":"","push":0,"pushUnit":"","pushUnitAppend":"","year":0}})"},
      {"/katn/base/included",
       {{"appId", "7"}},
       "",
       "Included",
       R"(year: 2026 bid: 0.1 project: 2.5 bidUnit: "亿" error_code: 2 error_msg: "m")",
       R"(AppId: "7")",
       R"({"error_code":2,"error_msg":"m","data":{"bid":0.1,"bidDayUpdate":0,"bidDayUpdateUnit":"","bidDayUpdateUnitAppend":"","bidField":0,"bidFieldUnit":"","bidFieldUnitAppend":"","bidUnit":"亿","bidUnitAppend":"","buyer":0,"buyerUnit":"","buyerUnitAppend":"","day":0,"ent":0,"entUnit":"","entUnitAppend":"","fieldAccuracy":0,"fieldAccuracyUnit":"","fieldAccuracyUnitAppend":"","month":0,"project":2.5,"projectUnit":"","projectUnitAppend":"","push":0,"pushUnit":"","pushUnitAppend":"","year":2026}})"},
  };
  for (const auto& c : cases) {
    // Several cases share a path, so the body is added to tell them apart in a failure report.
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    // Clear before Set, in each round: the backend then holds this case's reply, and the single
    // call expected below can only be this case's.
    stack_->backend.Clear();
    stack_->backend.Set(c.method, {c.reply});
    auto res = stack_->Post(c.path, c.headers, c.body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.body, c.want);
    auto calls = stack_->backend.Calls();
    // Fatal, since calls[0] is read next; a missing call ends the whole test, and the cases after
    // it do not run.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, std::string("/tncol.tnbase/") + c.method);
    EXPECT_EQ(calls[0].request, c.sent);
    EXPECT_EQ(calls[0].metadata.count("app"), 0u);
    // The client sent no trace header, so this traceparent was started by the service itself.
    EXPECT_EQ(calls[0].metadata.count("traceparent"), 1u);
  }
}

// When the backend call fails, the error ends up in the envelope with error_code -1. How much the
// caller learns depends on the route: isColled and included give one fixed text, while
// showSearchScreen passes on the status name and the backend's message.
TEST_F(Endpoints, FailedCallsFoldIntoTheEnvelope) {
  for (const char* m : {"IsCollAction", "ShowSearch", "NewestBidding", "Included"}) {
    // The values are the reply text, the gRPC status code and the status message. The choice of
    // code matters because the service is shared: failures that count for the breaker could leave
    // it open for the tests that follow.
    stack_->backend.Set(m, {"", 5, "gone"});  // NotFound: never trips the breaker
  }
  auto res = stack_->Post("/katn/base/isColled", kUser, R"({"bids":"b"})");
  EXPECT_EQ(res.body, R"({"error_code":-1,"error_msg":"错误","data":null})");
  res = stack_->Post("/katn/base/showSearchScreen", kUser, "{}");
  EXPECT_EQ(
      res.body,
      R"({"error_code":-1,"error_msg":"rpc error: code = NotFound desc = gone","data":null})");
  res = stack_->Post("/katn/base/included", {});
  EXPECT_EQ(res.body, R"({"error_code":-1,"error_msg":"错误","data":null})");
}

// JSON has no way to write NaN, so the reply cannot be encoded after the call itself has
// succeeded. The answer is then a bare 500 with the encoder's text, not an envelope with
// error_code -1 as for a failed call.
TEST_F(Endpoints, NanFigureIsA500WithTheEncoderError) {
  stack_->backend.Set("Included", {"bid: nan"});
  auto res = stack_->Post("/katn/base/included", {});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "json: NaN has no JSON form");
}

// Requests that cannot be bound are answered 400 before any backend call. Member names in the body
// are matched by case, so "Bids" does not fill bids, although header names are not: USERID is
// accepted in the first test. A header sent twice becomes a list, which a text field refuses, and
// a bad escape in the query is enough to refuse a request whose body is in order.
TEST_F(Endpoints, BindingErrors) {
  struct Case {
    const char* path;
    Headers headers;
    std::string body;
    std::string want;
  } cases[] = {
      {"/katn/base/isColled", {{"appId", "a"}}, R"({"bids":"b"})", "field userId is not set"},
      {"/katn/base/isColled",
       {{"userId", "u"}, {"userId", "v"}, {"appId", "a"}},
       "",
       "error: the value in map is not string, but slice"},
      {"/katn/base/isColled",
       {{"userId", "u"}, {"appId", "a"}, {"Content-Type", "text/plain"}},
       R"({"bids":"b"})",
       "field bids is not set"},
      {"/katn/base/collAction",
       {{"userId", "u"}, {"appId", "a"}, {"Content-Type", "text/plain"}},
       R"({"bids":[]})",
       "error: type mismatch for field bids"},
      {"/katn/base/isColled", kUser, R"({"Bids":"b"})", "field bids is not set"},
      {"/katn/base/isColled", kUser, R"({"bids":1})", "error: type mismatch for field bids"},
      {"/katn/base/isColled", kUser, R"({"bids":null})", "field bids mustn't be nil"},
      {"/katn/base/collList", kUser, R"({"pagenum":"1","pagesize":1,"label":""})",
       "error: type mismatch for field pagenum"},
      {"/katn/base/collList", kUser, R"({"pagenum":1.5,"pagesize":1,"label":""})",
       "not a whole number: \"1.5\""},
      {"/katn/base/collList", kUser, R"({"pagenum":99999999999999999999,"pagesize":1,"label":""})",
       "a whole number outside the 64-bit range: \"99999999999999999999\""},
      {"/katn/base/collAction", kUser, R"({"bids":{},"baction":"a"})",
       "error: type mismatch for field bids"},
      {"/katn/base/isColled", kUser, "[1]",
       "string: `[1]`, error: `json: cannot decode an array into an object`"},
      {"/katn/base/isColled?a=%zz", kUser, R"({"bids":"b"})", "invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto res = stack_->Post(c.path, c.headers, c.body);
    EXPECT_EQ(res.status, 400);
    // The refusal is plain text ended by a line feed, not the JSON envelope, which is why the
    // content type is checked as well.
    EXPECT_EQ(res.body, c.want + "\n");
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  }
  auto bad = stack_->Post("/katn/base/isColled", kUser, R"({"bids":)");
  EXPECT_EQ(bad.status, 400);
  // A starts-with check: the quoted input and the frame around it are fixed, while the parser's
  // own wording for the cut-off body is left open.
  EXPECT_EQ(bad.body.rfind("string: `{\"bids\":`, error: `", 0), 0u) << bad.body;
  // One check covers every request of this test, because SetUp cleared the record and nothing here
  // clears it again.
  EXPECT_TRUE(stack_->backend.Calls().empty());
}

// Numbers beyond the range of a double, lists given as one text, and raw control
// characters in strings, through the service: a request that binds reaches the backend,
// one that does not is answered 400 with the binding's text and calls nothing.
TEST_F(Endpoints, BindingNumbersListTextsAndControlCharacters) {
  // 400 digits, which is 10^399, while the largest double is about 1.8 * 10^308. Written out in
  // digits it has neither a fraction nor an exponent, so for an integer field it is reported as
  // out of the 64-bit range, where 1e400 is reported as not a whole number.
  const std::string digits = "1" + std::string(399, '0');
  const std::string mismatch = "error: type mismatch for field ";
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    // A null pointer marks a request that must be refused, and it selects the branch taken in the
    // loop below.
    const char* method;  // the backend method of a request that binds
    std::string want;    // that backend request in text format, or the 400 text
  } cases[] = {
      // A number no double holds, in a member no field reads, is passed over.
      {"beside a text member", "/katn/base/isColled", R"({"bids":"b","x":1e400})", "IsCollAction",
       R"(userId: "u1" bids: "b" appId: "a1")"},
      {"nested in an unused object", "/katn/base/addLabel", R"({"o":{"p":[-1e999]},"name":"n"})",
       "Addlabel", R"(userId: "u1" name: "n" appId: "a1")"},
      {"400 digits on a route that reads no member", "/katn/base/getLabel",
       "{\"x\":" + digits + "}", "GetLabelAction", R"(userId: "u1" appId: "a1")"},
      {"on the figures route", "/katn/base/included", R"({"appId":1e400,"y":-1E999})", "Included",
       R"(AppId: "a1")"},
      // In a member that a field reads: a text field's mismatch, or the integer's own text.
      {"for text", "/katn/base/isColled", R"({"bids":1e400})", nullptr, mismatch + "bids"},
      {"for an integer", "/katn/base/collList", R"({"pagenum":1e400,"pagesize":1,"label":""})",
       nullptr, "not a whole number: \"1e400\""},
      {"400 digits for an integer", "/katn/base/collList",
       "{\"pagenum\":1,\"pagesize\":-" + digits + ",\"label\":\"\"}", nullptr,
       "a whole number outside the 64-bit range: \"-" + digits + "\""},
      {"in a list", "/katn/base/collAction", R"({"bids":["b",1e400],"baction":"a"})", nullptr,
       mismatch + "bids"},

      // A list given as a string holds exactly one JSON array, blanks around it allowed.
      {"bids text with blanks around", "/katn/base/collAction",
       R"({"bids":" [\"b1\",\"b2\"]\n ","baction":"a"})", "BCAction",
       R"(userId: "u1" bids: "b1" bids: "b2" baction: "a" appId: "a1")"},
      {"bids text with words after", "/katn/base/collAction",
       R"({"bids":"[\"a\"] junk","baction":"a"})", nullptr, mismatch + "bids"},
      {"bids text with two arrays", "/katn/base/collAction",
       R"({"bids":"[\"a\"][\"b\"]","baction":"a"})", nullptr, mismatch + "bids"},
      {"bids text with a number after", "/katn/base/collAction",
       R"({"bids":"[\"a\"] 1","baction":"a"})", nullptr, mismatch + "bids"},
      {"binfo text", "/katn/base/label",
       R"({"lids":"1","lname":"n","binfo":"[\"x\"]\t","laction":"a"})", "LabelAction",
       R"(userId: "u1" lids: "1" lname: "n" binfo: "x" laction: "a" appId: "a1")"},
      {"binfo text with words after", "/katn/base/label",
       R"({"lids":"1","lname":"n","binfo":"[\"x\"] junk","laction":"a"})", nullptr,
       mismatch + "binfo"},

      // A control character written as it is in a string is named.
      {"a line feed in a text", "/katn/base/isColled", "{\"bids\":\"a\nb\"}", nullptr,
       "string: `{\"bids\":\"a`, error: `json: control character U+000A in a string must be "
       "escaped`"},
      {"a unit separator in an unused member's name", "/katn/base/getLabel", "{\"x\x1f\":1}",
       nullptr,
       "string: `{\"x`, error: `json: control character U+001F in a string must be escaped`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stack_->backend.Clear();
    // A refused case scripts no reply, as nothing may reach the backend.
    if (c.method) stack_->backend.Set(c.method, {""});
    auto res = stack_->Post(c.path, kUser, c.body);
    auto calls = stack_->backend.Calls();
    // The same want is read in two ways: as the backend request when the case binds, and as the
    // text of the 400, less its line feed, when it does not.
    if (c.method) {
      EXPECT_EQ(res.status, 200) << res.body;
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].request, c.want);
    } else {
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, c.want + "\n");
      EXPECT_TRUE(calls.empty());
    }
  }
}

// The request's trace context reaches the backend in the W3C form: traceparent naming the
// call's own span, and the incoming tracestate and baggage as they came (the lines of each
// joined by ","). A tracestate belongs to its traceparent: without a valid one it is not
// sent on; baggage does not depend on it.
TEST_F(Endpoints, TraceContextAndBaggageReachTheBackend) {
  // The layout is version, trace id, span id and flags, joined by "-": 2 + 1 + 32 + 1 + 16 + 1 + 2
  // = 55 characters. The trace id therefore starts at offset 3 and the span id at offset 36, the
  // offsets used in the checks below.
  const std::string parent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  struct Case {
    const char* name;
    Headers headers;
    std::string traceparent;  // the trace id the call's traceparent carries; empty: a new one
    std::string tracestate;   // empty: none sent
    std::string baggage;      // empty: none sent
  } cases[] = {
      {"all three",
       {{"traceparent", parent},
        {"tracestate", "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7"},
        {"baggage", "userId=alice,serverNode=DF%2028,isProduction=false"}},
       "0af7651916cd43dd8448eb211c80319c",
       "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7",
       "userId=alice,serverNode=DF%2028,isProduction=false"},
      {"fields over several lines",
       {{"traceparent", parent},
        {"tracestate", "a=1"},
        {"Baggage", "k1=v1"},
        {"TraceState", "b=2"},
        {"baggage", "k2=v2;p"}},
       "0af7651916cd43dd8448eb211c80319c",
       "a=1,b=2",
       "k1=v1,k2=v2;p"},
      {"tracestate without a traceparent",
       {{"tracestate", "a=1"}, {"baggage", "k=v"}},
       "",
       "",
       "k=v"},
      {"tracestate beside an invalid traceparent",
       {{"traceparent", "00-00000000000000000000000000000000-b7ad6b7169203331-01"},
        {"tracestate", "a=1"}},
       "",
       "",
       ""},
      {"neither", {}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stack_->backend.Clear();
    stack_->backend.Set("GetLabelAction", {""});
    Headers h = {{"userId", "u1"}, {"appId", "a1"}};
    // The case's headers are appended one by one and not merged by name, so a repeated field
    // travels as several lines in the order given; "a=1" then "b=2" must arrive as "a=1,b=2".
    h.insert(h.end(), c.headers.begin(), c.headers.end());
    EXPECT_EQ(stack_->Post("/katn/base/getLabel", h).status, 200);
    auto calls = stack_->backend.Calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& md = calls[0].metadata;
    // Fatal, because the next line dereferences what find() returns.
    ASSERT_EQ(md.count("traceparent"), 1u);
    const std::string& tp = md.find("traceparent")->second;
    // The length is checked in every case, including those where the trace id is new and its value
    // cannot be known beforehand.
    EXPECT_EQ(tp.size(), parent.size()) << tp;
    if (!c.traceparent.empty()) {
      // The trace id must be kept, so that the backend's work joins the caller's trace, while the
      // span id must change, so that it hangs under this call and not directly under the caller's
      // span.
      EXPECT_EQ(tp.substr(3, 32), c.traceparent);
      EXPECT_NE(tp.substr(36, 16), "b7ad6b7169203331");  // the call's own span
    }
    // Nothing to pass on means that the key is absent, not present with an empty value; several
    // incoming lines still make a single entry. The keys are looked up in lower case even where
    // the client wrote TraceState or Baggage.
    EXPECT_EQ(md.count("tracestate"), c.tracestate.empty() ? 0u : 1u);
    if (!c.tracestate.empty()) {
      EXPECT_EQ(md.find("tracestate")->second, c.tracestate);
    }
    EXPECT_EQ(md.count("baggage"), c.baggage.empty() ? 0u : 1u);
    if (!c.baggage.empty()) {
      EXPECT_EQ(md.find("baggage")->second, c.baggage);
    }
  }
}

// Answers that depend on the method, the path, the declared length or the content encoding, before
// any member of a body is bound.
TEST_F(Endpoints, FrameAnswers) {
  int port = stack_->files.port;
  auto get = testkit::HttpDo(port, "GET", "/katn/base/newest");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.Header("Allow"), "POST");
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(stack_->Post("/katn/base/nope", kUser).status, 404);
  stack_->backend.Set("NewestBidding", {""});
  // Doubled and trailing slashes are ignored when the route is looked up, so this reaches
  // /katn/base/newest.
  EXPECT_EQ(stack_->Post("/katn//base/newest/", {{"appId", "a"}}).status, 200);

  // A declared length over MaxBytes (1 MiB by default) is refused before the handler.
  std::string big(1048577, ' ');
  // 1 MiB is 1048576 bytes, so the body is over the limit by a single byte.
  EXPECT_EQ(stack_->Post("/katn/base/newest", {{"appId", "a"}}, big).status, 413);

  // gzip bodies are inflated; a body that is not gzip is a 400.
  std::string json = R"({"city":"c"})";
  std::string gz = testkit::Gzip(json, 9);
  Headers h = {{"appId", "a"}, {"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
  // The request with the extra slashes has left a call in the record; without this the count of
  // one below would not hold.
  stack_->backend.Clear();
  stack_->backend.Set("NewestBidding", {""});
  EXPECT_EQ(stack_->Post("/katn/base/newest", h, gz).status, 200);
  ASSERT_EQ(stack_->backend.Calls().size(), 1u);
  EXPECT_EQ(stack_->backend.Calls()[0].request, R"(city: "c" appId: "a")");
  // The header still promises gzip while the body is the plain JSON, so inflating it fails.
  EXPECT_EQ(stack_->Post("/katn/base/newest", h, json).status, 400);
}

// Both limits answer 503 and differ in the body. In time: the first request takes the only slot at
// 0 ms, the second is turned away at about 150 ms with no body, and the first is given up at 400
// ms with "Request Timeout", well before the backend's 1500 ms are over.
TEST(EndpointLimits, TimeLimitAndConcurrencyLimit) {
  Stack s("Timeout: 400\nMaxConns: 1\n");
  ASSERT_TRUE(s.up) << s.proc->err();
  s.backend.Set("NewestBidding", {"", 0, "", 1500ms});
  // Post blocks until the answer is there, so the slow request needs a thread of its own. It uses
  // s by reference; slow is declared after s, and the destructor of a future from std::async
  // waits, so the thread ends before s goes away even if an assertion leaves the test early.
  auto slow = std::async(std::launch::async, [&] {
    return s.Post("/katn/base/newest", {{"appId", "a"}});
  });
  // Long enough for the first request to take the slot, and short enough to stay within its 400
  // ms.
  std::this_thread::sleep_for(150ms);
  auto refused = s.Post("/katn/base/newest", {{"appId", "a"}});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "");
  auto timed_out = slow.get();
  EXPECT_EQ(timed_out.status, 503);
  EXPECT_EQ(timed_out.body, "Request Timeout");
}

// An infinite figure has no JSON form either, so each call that gets through ends in a 500. After
// enough of them the service starts to refuse the route with 503. The exact point is not fixed, so
// a single refusal among the 60 requests is enough.
TEST(EndpointLimits, BreakerOpensAfterRepeated500s) {
  Stack s;
  ASSERT_TRUE(s.up) << s.proc->err();
  s.backend.Set("Included", {"bid: inf"});
  int refused = 0;
  for (int i = 0; i < 60; ++i) {
    auto r = s.Post("/katn/base/included", {});
    if (r.status == 503) ++refused;
  }
  EXPECT_GT(refused, 0);
}

TEST(EndpointLimits, ClientThatResetsIsAnswered499AtOnce) {
  // Both the 20 s time limit and the backend's 10 s delay lie well beyond the 5 s allowed for the
  // log line, so only the reset can have ended the request in time.
  Stack s("Timeout: 20000\n");
  ASSERT_TRUE(s.up) << s.proc->err();
  s.backend.Set("NewestBidding", {"", 0, "", 10s});
  testkit::HttpConn conn(s.files.port);
  ASSERT_TRUE(conn.Send("POST /katn/base/newest HTTP/1.1\r\nHost: t\r\nappId: a\r\n\r\n"));
  // Polls for up to 200 * 10 ms = 2 s until the backend has the call. Resetting earlier could drop
  // the connection before the request was in progress, which would be a different case.
  for (int i = 0; i < 200 && s.backend.Calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.backend.Calls().size(), 1u);
  conn.Reset();
  // The time limit answers for the departed client, long before the backend would.
  EXPECT_TRUE(s.proc->WaitForOutput("[HTTP] POST - 499 - /katn/base/newest", 5s)) << s.proc->out();
}

// The backend is told the time left of the call's deadline, never more: the TnBase
// Timeout, or the request's own time limit when that comes first.
TEST(EndpointLimits, BackendIsToldTheTimeLeft) {
  struct Case {
    const char* name;
    std::string extra;  // the main file's additions
    // The time left has to be above least and at most most. The gap is room for the time spent
    // before the call goes out: with a 500 ms limit, anything over 200 ms passes.
    std::chrono::milliseconds most, least;
  } cases[] = {
      {"TnBase Timeout", "", 2000ms, 1500ms},
      {"the request's time limit first", "Timeout: 500\n", 500ms, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limits belong to the configuration a process starts with, so each case gets a new
    // service.
    Stack s(c.extra);
    ASSERT_TRUE(s.up) << s.proc->err();
    s.backend.Set("GetLabelAction", {""});
    EXPECT_EQ(s.Post("/katn/base/getLabel", {{"userId", "u"}, {"appId", "a"}}).status, 200);
    auto calls = s.backend.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_LE(calls[0].time_left, c.most);
    EXPECT_GT(calls[0].time_left, c.least);
  }
}

// A POST of showSearchScreen on a kept-alive connection; the envelope's error_msg shows
// how the call ended.
std::string ShowSearchOn(testkit::HttpConn& conn) {
  std::string body = "{}";
  // This route is used because its envelope carries the call's own error text; isColled would show
  // the same fixed text for an open breaker and for a failed backend. The exact Content-Length
  // ends the request, which keeps the connection usable for the next one.
  conn.Send(
      "POST /katn/base/showSearchScreen HTTP/1.1\r\nHost: t\r\nuserId: u\r\nappId: a\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  return conn.Read().body;
}

// Compared with the whole body, so any other failure, such as the backend's own Unavailable, does
// not count as an open breaker.
constexpr const char* kBreakerOpen =
    R"({"error_code":-1,"error_msg":"circuit breaker is open","data":null})";

// One breaker per backend method for the whole process: a backend that answers
// Unavailable opens it for calls arriving on any connection, whichever io thread serves
// it (consecutive connections are served by the io threads in turn).
TEST(EndpointLimits, BreakerIsOnePerMethodForEveryIoThread) {
  Stack s;
  ASSERT_TRUE(s.up) << s.proc->err();
  // 14 is gRPC's Unavailable. Unlike the NotFound used further up, it counts as a failure for the
  // breaker.
  s.backend.Set("ShowSearch", {"", 14, "down"});
  testkit::HttpConn first(s.files.port);
  int open = 0;
  // The comparison yields 0 or 1, so open counts the calls that the breaker refused.
  for (int i = 0; i < 60; ++i) open += ShowSearchOn(first) == kBreakerOpen;
  EXPECT_GT(open, 20);
  // The next connections go to the other io threads; their calls meet the same breaker.
  std::vector<std::unique_ptr<testkit::HttpConn>> others;
  for (int i = 0; i < 3; ++i) others.push_back(std::make_unique<testkit::HttpConn>(s.files.port));
  // The calls that opened the breaker are already in the record, so only the growth from here on
  // is judged.
  size_t before = s.backend.Calls().size();
  open = 0;
  for (int i = 0; i < 20; ++i) {
    for (auto& conn : others) open += ShowSearchOn(*conn) == kBreakerOpen;
  }
  // 20 rounds over 3 connections make 60 calls. More than 45 refused leaves at most 14 that got
  // through, which agrees with the bound of fewer than 15 new backend calls. With a breaker per io
  // thread, each would first have to collect failures of its own, and far more calls would reach
  // the backend.
  EXPECT_GT(open, 45);
  EXPECT_LT(s.backend.Calls().size() - before, 15u);
}

// Calls to a backend that is not there fail with Unavailable before any stream starts;
// they count like the backend's own Unavailable, and the breaker opens.
TEST(EndpointLimits, BreakerOpensOnAStoppedBackend) {
  Stack s;
  ASSERT_TRUE(s.up) << s.proc->err();
  // Stopped only once the service is up, so the backend is lost while the service runs and not
  // missing at its start.
  s.backend.Stop();
  int open = 0, unavailable = 0;
  for (int i = 0; i < 80; ++i) {
    auto res = s.Post("/katn/base/showSearchScreen", kUser, "{}");
    if (res.body == kBreakerOpen) {
      ++open;
    } else if (res.body.find("rpc error: code = Unavailable") != std::string::npos) {
      ++unavailable;
    }
  }
  // Every call must end in one of the two known ways; any other body makes the sum fall short.
  // Together with the bounds below, between 20 and 49 of the 80 calls may fail as Unavailable
  // before the rest are refused.
  EXPECT_EQ(open + unavailable, 80);
  EXPECT_GE(unavailable, 20);  // the breaker decides on no fewer outcomes
  EXPECT_GT(open, 30);
}

// A lost backend shows as an ordinary failed envelope with the route's fixed text, and it does not
// keep the process from stopping: after SIGTERM it still exits with 0 within 10 s.
TEST(EndpointLimits, BackendStoppedGivesFailedEnvelopes) {
  Stack s;
  ASSERT_TRUE(s.up) << s.proc->err();
  s.backend.Stop();
  auto res = s.Post("/katn/base/getLabel", {{"userId", "u"}, {"appId", "a"}});
  EXPECT_EQ(res.body, R"({"error_code":-1,"error_msg":"错误","data":null})");
  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(10s), 0);
}

}  // namespace
