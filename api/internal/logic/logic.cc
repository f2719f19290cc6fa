/*
 * Copies each route's bound record into its backend request, and folds the one reply that has its
 * own envelope. The route table holds these functions as pointers: Logic::Run calls the copy
 * before the backend call and, where a route has a fold, hands it the result afterwards. They keep
 * no state between calls, so concurrent requests can share them. A request member not set here
 * keeps its protobuf default.
 */
#include "api/internal/logic/logic.h"

#include <map>

#include "platform/json/writer.h"

namespace logic {

using platform::Result;

namespace {

// Shared by the add and check routes, so a member added here reaches both requests unless it is
// guarded like inkey.
tncol::AddSearchReq ToAddSearchReq(const types::AddSearchScreen& q, bool with_inkey) {
  tncol::AddSearchReq m;
  m.set_userid(q.UserId);
  m.set_type(q.Type);
  m.set_keywords(q.Keywords);
  m.set_publishtime(q.Publishtime);
  m.set_area(q.Area);
  m.set_subtype(q.Subtype);
  m.set_minprice(q.Minprice);
  m.set_maxprice(q.Maxprice);
  m.set_industry(q.Industry);
  m.set_selecttype(q.SelectType);
  m.set_buyerclass(q.Buyerclass);
  m.set_hasbuyertel(q.Hasbuyertel);
  m.set_haswinnertel(q.Haswinnertel);
  m.set_fileexists(q.FileExists);
  m.set_notkey(q.Notkey);
  m.set_city(q.City);
  if (with_inkey) m.set_inkey(q.InKey);  // the check leaves inKey empty
  m.set_appid(q.AppId);
  return m;
}

}  // namespace

tncol::IsCollActionReq IsCollActionRequest(const types::IsCollAction& q) {
  tncol::IsCollActionReq m;
  m.set_userid(q.UserId);
  m.set_bids(q.Bids);
  m.set_label(q.Label);
  m.set_appid(q.AppId);
  return m;
}

tncol::BCActionReq BCActionRequest(const types::BCAction& q) {
  tncol::BCActionReq m;
  m.set_userid(q.UserId);
  // Bids is a list here, unlike the single text in IsCollAction; elements are added one by one,
  // keeping their order and any duplicates.
  for (const auto& b : q.Bids) m.add_bids(b);
  m.set_baction(q.Baction);
  m.set_appid(q.AppId);
  return m;
}

tncol::ListReq ListRequest(const types::List& q) {
  tncol::ListReq m;  // label and bids stay empty
  m.set_userid(q.UserId);
  m.set_selecttime(q.SelectTime);
  m.set_buyerclass(q.Buyerclass);
  m.set_pagenum(q.Pagenum);
  m.set_buyerphone(q.BuyerPhone);
  m.set_winnerphone(q.WinnerPhone);
  m.set_pagesize(q.Pagesize);
  m.set_appid(q.AppId);
  return m;
}

tncol::LabelActionReq LabelActionRequest(const types::LabelAction& q) {
  tncol::LabelActionReq m;
  m.set_userid(q.UserId);
  m.set_lids(q.Lids);
  m.set_lname(q.Lname);
  // An empty Binfo adds nothing and leaves the repeated field empty.
  for (const auto& b : q.Binfo) m.add_binfo(b);
  m.set_laction(q.Laction);
  m.set_appid(q.AppId);
  return m;
}

tncol::GetLabelActionReq GetLabelActionRequest(const types::GetLabelAction& q) {
  tncol::GetLabelActionReq m;
  m.set_userid(q.UserId);
  m.set_appid(q.AppId);
  return m;
}

tncol::AddlabelReq AddLabelRequest(const types::AddLabel& q) {
  tncol::AddlabelReq m;
  m.set_userid(q.UserId);
  m.set_name(q.Name);
  m.set_appid(q.AppId);
  return m;
}

tncol::ShowSearchReq ShowSearchRequest(const types::ShowSearchScreen& q) {
  tncol::ShowSearchReq m;
  m.set_userid(q.UserId);
  m.set_type(q.Type);
  m.set_appid(q.AppId);
  return m;
}

tncol::AddSearchReq AddSearchRequest(const types::AddSearchScreen& q) {
  return ToAddSearchReq(q, true);
}

tncol::AddSearchReq CheckSearchRequest(const types::AddSearchScreen& q) {
  return ToAddSearchReq(q, false);
}

tncol::DelSearchReq DelSearchRequest(const types::DelSearchScreen& q) {
  tncol::DelSearchReq m;
  m.set_id(q.Id);
  m.set_userid(q.UserId);
  m.set_appid(q.AppId);
  return m;
}

tncol::NewestBiddingReq NewestBiddingRequest(const types::NewestReq& q) {
  tncol::NewestBiddingReq m;
  m.set_city(q.City);
  m.set_issearch(q.IsSearch);
  m.set_userid(q.UserId);
  m.set_appid(q.AppId);
  m.set_entuserid(q.EntUserId);
  return m;
}

tncol::AppIdReq IncludedRequest(const types::IncludedReq& q) {
  tncol::AppIdReq m;
  m.set_appid(q.AppId);
  return m;
}

// Folds the included reply in place of Envelope, which needs err_code and err_msg where this code
// reads error_code and error_msg. A failed call returns early with code -1 and the fixed text, and
// Data keeps its initial "null".
types::CommonRes IncludedFigures(const Result<tncol::IncludedResp>& r) {
  types::CommonRes res;
  if (!r) {
    res.Err_code = -1;
    res.Err_msg = kFailed;
    return res;
  }
  const tncol::IncludedResp& p = *r;
  res.Err_code = common::IntAllDef(common::Any::Int(p.error_code(), common::Any::Type::kInt64), 0);
  res.Err_msg = p.error_msg();
  // Every member present whatever its value, in byte order of the names.
  std::map<std::string, std::string> figures;
  // Gives the string as a quoted and escaped JSON value. The map holds finished JSON, so numbers
  // and texts can be joined alike at the end.
  auto text = [](const std::string& s) {
    std::string out;
    platform::json::AppendString(out, s);
    return out;
  };
  auto integer = [](int64_t v) {
    std::string out;
    platform::json::AppendInt(out, v);
    return out;
  };
  figures["year"] = integer(p.year());
  figures["month"] = integer(p.month());
  figures["day"] = integer(p.day());
  // One row per figure, giving three members each. The two strings are references, so the list
  // must not outlive the reply.
  struct Figure {
    const char* name;
    float value;
    const std::string& unit;
    const std::string& append;
  } list[] = {
      {"bid", p.bid(), p.bidunit(), p.bidunitappend()},
      {"project", p.project(), p.projectunit(), p.projectunitappend()},
      {"ent", p.ent(), p.entunit(), p.entunitappend()},
      {"buyer", p.buyer(), p.buyerunit(), p.buyerunitappend()},
      {"bidDayUpdate", p.biddayupdate(), p.biddayupdateunit(), p.biddayupdateunitappend()},
      {"bidField", p.bidfield(), p.bidfieldunit(), p.bidfieldunitappend()},
      {"fieldAccuracy", p.fieldaccuracy(), p.fieldaccuracyunit(), p.fieldaccuracyunitappend()},
      {"push", p.push(), p.pushunit(), p.pushunitappend()},
  };
  for (const auto& f : list) {
    std::string num;
    if (auto st = platform::json::AppendFloat(num, f.value, true); !st) {
      // The loop goes on after a failure, and a later one replaces this message. Once EncodeError
      // is set the handler answers with a 500 and does not send Data.
      res.EncodeError = st.error().message;
    }
    figures[f.name] = num;
    // The row "bid" gives "bid", "bidUnit" and "bidUnitAppend". In byte order "bidDayUpdate" and
    // "bidField" come between the first two, as D and F sort before U.
    figures[std::string(f.name) + "Unit"] = text(f.unit);
    figures[std::string(f.name) + "UnitAppend"] = text(f.append);
  }
  res.Data = "{";
  bool first = true;
  // Eight figures of three members and the three date parts make 27 entries, with a comma before
  // each but the first.
  for (const auto& [k, v] : figures) {
    if (!first) res.Data += ',';
    first = false;
    // The key still needs quoting, but the value is JSON already and a second pass through text
    // would turn it into a string.
    res.Data += text(k) + ":" + v;
  }
  res.Data += "}";
  return res;
}

}  // namespace logic
