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

const std::vector<RouteRow>& RouteTable() {
#define ROW(path, Handler, Record)                                            \
  RouteRow {                                                                  \
    "POST", path, Handler, []() -> const std::vector<http::binding::Field>& { \
      return types::Record##Binder().fields();                                \
    }                                                                         \
  }
  static const std::vector<RouteRow> table = {
      ROW("/katn/base/isColled", IsCollActionHandler, IsCollAction),
      ROW("/katn/base/collAction", BCActionHandler, BCAction),
      ROW("/katn/base/label", LabelActionHandler, LabelAction),
      ROW("/katn/base/getLabel", GetLabelActionHandler, GetLabelAction),
      ROW("/katn/base/collList", ListHandler, List),
      ROW("/katn/base/addLabel", AddLabelHandler, AddLabel),
      ROW("/katn/base/showSearchScreen", ShowSearchScreenHandler, ShowSearchScreen),
      ROW("/katn/base/addSearchScreen", AddSearchScreenHandler, AddSearchScreen),
      ROW("/katn/base/checkSearchScreen", CheckSearchScreenHandler, AddSearchScreen),
      ROW("/katn/base/delSearchScreen", DelSearchScreenHandler, DelSearchScreen),
      ROW("/katn/base/newest", NewestBiddingHandler, NewestReq),
      ROW("/katn/base/included", IncludedHandler, IncludedReq),
  };
#undef ROW
  return table;
}

void RegisterHandlers(http::RestServer& server, const svc::ServiceContext& serverCtx) {
  std::vector<http::Route> routes;
  for (const auto& row : RouteTable())
    routes.push_back({row.method, row.path, row.make(serverCtx)});
  server.AddRoutes(routes);
}

}  // namespace handler
