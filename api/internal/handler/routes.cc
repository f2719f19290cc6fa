#include "api/internal/handler/routes.h"

#include "api/internal/logic/logic.h"
#include "api/internal/types/binders.h"

namespace handler {
namespace {

namespace http = platform::http;
namespace asio = boost::asio;
using http::bhttp::status;

http::Response ErrorReply(const std::string& text) {
  http::Response res = http::Reply(status::bad_request, text + "\n");
  res.set("X-Content-Type-Options", "nosniff");
  return res;
}

http::Response JsonReply(const types::CommonRes& res) {
  if (res.EncodeError) return http::Reply(status::internal_server_error, *res.EncodeError);
  return http::Reply(status::ok, res.ToJson(), "application/json; charset=utf-8");
}

// bind -> logic -> reply; the same for every route.
template <class Record, class Logic>
http::Handler Make(const svc::ServiceContext& svc, const http::Binder<Record>& binder,
                   asio::awaitable<types::CommonRes> (Logic::*method)(Record)) {
  return [&svc, &binder, method](http::ExchangePtr ex) -> asio::awaitable<http::Response> {
    Record record{};
    if (auto st = binder.Bind(*ex, record); !st) co_return ErrorReply(st.error().message);
    Logic l;
    l.Logger = ex->logger;
    l.ctx = ex->ctx;
    l.svcCtx = &svc;
    types::CommonRes res = co_await (l.*method)(std::move(record));
    co_return JsonReply(res);
  };
}

}  // namespace

http::Handler IsCollActionHandler(const svc::ServiceContext& s) {
  return Make(s, types::IsCollActionBinder(), &logic::IsCollActionLogic::IsCollAction);
}
http::Handler BCActionHandler(const svc::ServiceContext& s) {
  return Make(s, types::BCActionBinder(), &logic::BCActionLogic::BCAction);
}
http::Handler LabelActionHandler(const svc::ServiceContext& s) {
  return Make(s, types::LabelActionBinder(), &logic::LabelActionLogic::LabelAction);
}
http::Handler GetLabelActionHandler(const svc::ServiceContext& s) {
  return Make(s, types::GetLabelActionBinder(), &logic::GetLabelActionLogic::GetLabelAction);
}
http::Handler ListHandler(const svc::ServiceContext& s) {
  return Make(s, types::ListBinder(), &logic::ListLogic::List);
}
http::Handler AddLabelHandler(const svc::ServiceContext& s) {
  return Make(s, types::AddLabelBinder(), &logic::AddLabelLogic::AddLabel);
}
http::Handler ShowSearchScreenHandler(const svc::ServiceContext& s) {
  return Make(s, types::ShowSearchScreenBinder(), &logic::ShowSearchScreenLogic::ShowSearchScreen);
}
http::Handler AddSearchScreenHandler(const svc::ServiceContext& s) {
  return Make(s, types::AddSearchScreenBinder(), &logic::AddSearchScreenLogic::AddSearchScreen);
}
http::Handler CheckSearchScreenHandler(const svc::ServiceContext& s) {
  return Make(s, types::AddSearchScreenBinder(), &logic::CheckSearchScreenLogic::CheckSearchScreen);
}
http::Handler DelSearchScreenHandler(const svc::ServiceContext& s) {
  return Make(s, types::DelSearchScreenBinder(), &logic::DelSearchScreenLogic::DelSearchScreen);
}
http::Handler NewestBiddingHandler(const svc::ServiceContext& s) {
  return Make(s, types::NewestReqBinder(), &logic::NewestBiddingLogic::NewestBidding);
}
http::Handler IncludedHandler(const svc::ServiceContext& s) {
  return Make(s, types::IncludedReqBinder(), &logic::IncludedLogic::Included);
}

void RegisterHandlers(http::RestServer& server, const svc::ServiceContext& serverCtx) {
  server.AddRoutes({
      {"POST", "/katn/base/isColled", IsCollActionHandler(serverCtx)},
      {"POST", "/katn/base/collAction", BCActionHandler(serverCtx)},
      {"POST", "/katn/base/label", LabelActionHandler(serverCtx)},
      {"POST", "/katn/base/getLabel", GetLabelActionHandler(serverCtx)},
      {"POST", "/katn/base/collList", ListHandler(serverCtx)},
      {"POST", "/katn/base/addLabel", AddLabelHandler(serverCtx)},
      {"POST", "/katn/base/showSearchScreen", ShowSearchScreenHandler(serverCtx)},
      {"POST", "/katn/base/addSearchScreen", AddSearchScreenHandler(serverCtx)},
      {"POST", "/katn/base/checkSearchScreen", CheckSearchScreenHandler(serverCtx)},
      {"POST", "/katn/base/delSearchScreen", DelSearchScreenHandler(serverCtx)},
      {"POST", "/katn/base/newest", NewestBiddingHandler(serverCtx)},
      {"POST", "/katn/base/included", IncludedHandler(serverCtx)},
  });
}

}  // namespace handler
