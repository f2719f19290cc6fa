#include "api/internal/handler/routes.h"

#include <type_traits>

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

// A route: its path, its record's binder, and its backend call (the record -> request copy,
// the method, the reply member rendered as "data", whether a failed call shows its error's
// text) with, as `Fold`, the route's own fold of the reply if any. The handler is the same
// for every route: bind -> logic -> reply.
template <auto Fold = nullptr, class Record, class Req, class Reply>
RouteRow Row(const char* path, const http::Binder<Record>& binder, Req (*request)(const Record&),
             asio::awaitable<platform::Result<Reply>> (tnbase::Tnbase::*method)(
                 const platform::ContextPtr&, Req, tnbase::WireData*),
             const char* data, bool error_text = false) {
  static_assert(logic::UsualReply<Reply> || !std::is_null_pointer_v<decltype(Fold)>,
                "a reply without err_code and err_msg needs the route's own fold");
  using Logic = logic::Logic<Record, Req, Reply>;
  logic::Call<Record, Req, Reply> call{request, method, data, error_text, Fold};
  // The handler holds the service context and the binder by reference: the binders are
  // static and main destroys the service context after the server.
  auto make = [&binder, call](const svc::ServiceContext& svc) -> http::Handler {
    return [&svc, &binder, call](http::ExchangePtr ex) -> asio::awaitable<http::Response> {
      Record record{};
      if (auto st = co_await binder.Bind(*ex, record); !st) {
        // A body that could not be read gets the frame's own answer, not a binding text.
        if (ex->body_status && !*ex->body_status) co_return http::BodyRefusal(*ex, st.error());
        co_return ErrorReply(st.error().message);
      }
      Logic l;
      l.ctx = ex->ctx;
      l.svcCtx = &svc;
      l.call = &call;
      types::CommonRes res = co_await l.Run(std::move(record));
      co_return JsonReply(res);
    };
  };
  auto fields = [&binder]() -> const std::vector<http::binding::Field>& { return binder.fields(); };
  return {"POST", path, make, fields};
}

}  // namespace

const std::vector<RouteRow>& RouteTable() {
  using namespace logic;
  using tnbase::Tnbase;
  static const std::vector<RouteRow> table = {
      Row("/katn/base/isColled", types::IsCollActionBinder(), IsCollActionRequest,
          &Tnbase::IsCollAction, "data"),
      Row("/katn/base/collAction", types::BCActionBinder(), BCActionRequest, &Tnbase::BCAction,
          "status"),
      Row("/katn/base/label", types::LabelActionBinder(), LabelActionRequest, &Tnbase::LabelAction,
          "status"),
      Row("/katn/base/getLabel", types::GetLabelActionBinder(), GetLabelActionRequest,
          &Tnbase::GetLabelAction, "labels"),
      Row("/katn/base/collList", types::ListBinder(), ListRequest, &Tnbase::List, "ldata"),
      Row("/katn/base/addLabel", types::AddLabelBinder(), AddLabelRequest, &Tnbase::Addlabel,
          "labid"),
      Row("/katn/base/showSearchScreen", types::ShowSearchScreenBinder(), ShowSearchRequest,
          &Tnbase::ShowSearch, "data", /*error_text=*/true),
      Row("/katn/base/addSearchScreen", types::AddSearchScreenBinder(), AddSearchRequest,
          &Tnbase::AddSearch, nullptr),
      Row("/katn/base/checkSearchScreen", types::AddSearchScreenBinder(), CheckSearchRequest,
          &Tnbase::CheckSearch, "data"),
      Row("/katn/base/delSearchScreen", types::DelSearchScreenBinder(), DelSearchRequest,
          &Tnbase::DelSearch, nullptr),
      Row("/katn/base/newest", types::NewestReqBinder(), NewestBiddingRequest,
          &Tnbase::NewestBidding, "data"),
      Row<IncludedFigures>("/katn/base/included", types::IncludedReqBinder(), IncludedRequest,
                           &Tnbase::Included, nullptr),
  };
  return table;
}

void RegisterHandlers(http::RestServer& server, const svc::ServiceContext& serverCtx) {
  std::vector<http::Route> routes;
  for (const auto& row : RouteTable())
    routes.push_back({row.method, row.path, row.make(serverCtx)});
  server.AddRoutes(routes);
}

}  // namespace handler
