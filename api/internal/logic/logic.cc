#include "api/internal/logic/logic.h"

#include <map>

#include "common/conv.h"
#include "platform/json/writer.h"
#include "platform/rpc/proto_json.h"
#include "rpc/tnbase/tnbase.h"

// GCC 12 pairs the awaitable frames' own operator new and delete wrongly once the backend
// call is itself a coroutine and gets inlined, and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace logic {
namespace {

using platform::Result;

constexpr const char* kFailed = "错误";

// The envelope of a reply: the status through IntAllDef, the message, and the payload
// field rendered as the whole "data" value.
template <class Reply>
types::CommonRes Envelope(const Result<Reply>& r, const char* data_field, bool error_text = false) {
  types::CommonRes res;
  if (!r) {
    res.Err_code = -1;
    res.Err_msg = error_text ? r.error().message : kFailed;
    return res;
  }
  res.Err_code = common::IntAllDef(common::Any::Int(r->err_code(), common::Any::Type::kInt64), 0);
  res.Err_msg = r->err_msg();
  if (data_field) {
    res.Data.clear();
    if (auto st = platform::rpc::AppendDataField(res.Data, *r, data_field); !st) {
      res.EncodeError = st.error().message;
    }
  }
  return res;
}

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

asio::awaitable<types::CommonRes> IsCollActionLogic::IsCollAction(types::IsCollAction q) {
  tncol::IsCollActionReq m;
  m.set_userid(q.UserId);
  m.set_bids(q.Bids);
  m.set_label(q.Label);
  m.set_appid(q.AppId);
  auto r = co_await svcCtx->Tnbase->IsCollAction(ctx, std::move(m));
  co_return Envelope(r, "data");
}

asio::awaitable<types::CommonRes> BCActionLogic::BCAction(types::BCAction q) {
  tncol::BCActionReq m;
  m.set_userid(q.UserId);
  for (auto& b : q.Bids) m.add_bids(std::move(b));
  m.set_baction(q.Baction);
  m.set_appid(q.AppId);
  auto r = co_await svcCtx->Tnbase->BCAction(ctx, std::move(m));
  co_return Envelope(r, "status");
}

asio::awaitable<types::CommonRes> ListLogic::List(types::List q) {
  tncol::ListReq m;  // label and bids stay empty
  m.set_userid(q.UserId);
  m.set_selecttime(q.SelectTime);
  m.set_buyerclass(q.Buyerclass);
  m.set_pagenum(q.Pagenum);
  m.set_buyerphone(q.BuyerPhone);
  m.set_winnerphone(q.WinnerPhone);
  m.set_pagesize(q.Pagesize);
  m.set_appid(q.AppId);
  auto r = co_await svcCtx->Tnbase->List(ctx, std::move(m));
  co_return Envelope(r, "ldata");
}

asio::awaitable<types::CommonRes> LabelActionLogic::LabelAction(types::LabelAction q) {
  tncol::LabelActionReq m;
  m.set_userid(q.UserId);
  m.set_lids(q.Lids);
  m.set_lname(q.Lname);
  for (auto& b : q.Binfo) m.add_binfo(std::move(b));
  m.set_laction(q.Laction);
  m.set_appid(q.AppId);
  auto r = co_await svcCtx->Tnbase->LabelAction(ctx, std::move(m));
  co_return Envelope(r, "status");
}

asio::awaitable<types::CommonRes> GetLabelActionLogic::GetLabelAction(types::GetLabelAction q) {
  tncol::GetLabelActionReq m;
  m.set_userid(q.UserId);
  m.set_appid(q.AppId);
  auto r = co_await svcCtx->Tnbase->GetLabelAction(ctx, std::move(m));
  co_return Envelope(r, "labels");
}

asio::awaitable<types::CommonRes> AddLabelLogic::AddLabel(types::AddLabel q) {
  tncol::AddlabelReq m;
  m.set_userid(q.UserId);
  m.set_name(q.Name);
  m.set_appid(q.AppId);
  auto r = co_await svcCtx->Tnbase->Addlabel(ctx, std::move(m));
  co_return Envelope(r, "labid");
}

asio::awaitable<types::CommonRes> ShowSearchScreenLogic::ShowSearchScreen(
    types::ShowSearchScreen q) {
  tncol::ShowSearchReq m;
  m.set_userid(q.UserId);
  m.set_type(q.Type);
  m.set_appid(q.AppId);
  auto r = co_await svcCtx->Tnbase->ShowSearch(ctx, std::move(m));
  co_return Envelope(r, "data", /*error_text=*/true);
}

asio::awaitable<types::CommonRes> AddSearchScreenLogic::AddSearchScreen(types::AddSearchScreen q) {
  auto r = co_await svcCtx->Tnbase->AddSearch(ctx, ToAddSearchReq(q, true));
  co_return Envelope(r, nullptr);
}

asio::awaitable<types::CommonRes> CheckSearchScreenLogic::CheckSearchScreen(
    types::AddSearchScreen q) {
  auto r = co_await svcCtx->Tnbase->CheckSearch(ctx, ToAddSearchReq(q, false));
  co_return Envelope(r, "data");
}

asio::awaitable<types::CommonRes> DelSearchScreenLogic::DelSearchScreen(types::DelSearchScreen q) {
  tncol::DelSearchReq m;
  m.set_id(q.Id);
  m.set_userid(q.UserId);
  m.set_appid(q.AppId);
  auto r = co_await svcCtx->Tnbase->DelSearch(ctx, std::move(m));
  co_return Envelope(r, nullptr);
}

asio::awaitable<types::CommonRes> NewestBiddingLogic::NewestBidding(types::NewestReq q) {
  tncol::NewestBiddingReq m;
  m.set_city(q.City);
  m.set_issearch(q.IsSearch);
  m.set_userid(q.UserId);
  m.set_appid(q.AppId);
  m.set_entuserid(q.EntUserId);
  auto r = co_await svcCtx->Tnbase->NewestBidding(ctx, std::move(m));
  co_return Envelope(r, "data");
}

asio::awaitable<types::CommonRes> IncludedLogic::Included(types::IncludedReq q) {
  tncol::AppIdReq m;
  m.set_appid(q.AppId);
  auto r = co_await svcCtx->Tnbase->Included(ctx, std::move(m));
  types::CommonRes res;
  if (!r) {
    res.Err_code = -1;
    res.Err_msg = kFailed;
    co_return res;
  }
  const tncol::IncludedResp& p = *r;
  res.Err_code = common::IntAllDef(common::Any::Int(p.error_code(), common::Any::Type::kInt64), 0);
  res.Err_msg = p.error_msg();
  // Every member present whatever its value, in byte order of the names.
  std::map<std::string, std::string> figures;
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
      res.EncodeError = st.error().message;
    }
    figures[f.name] = num;
    figures[std::string(f.name) + "Unit"] = text(f.unit);
    figures[std::string(f.name) + "UnitAppend"] = text(f.append);
  }
  res.Data = "{";
  bool first = true;
  for (const auto& [k, v] : figures) {
    if (!first) res.Data += ',';
    first = false;
    res.Data += text(k) + ":" + v;
  }
  res.Data += "}";
  co_return res;
}

}  // namespace logic
