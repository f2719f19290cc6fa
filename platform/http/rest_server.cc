#include "platform/http/rest_server.h"

namespace platform::http {

RestServer::RestServer(asio::io_context& io, config::RestConf conf, RouteHooks hooks,
                       Timeouts timeouts)
    : conf_(std::move(conf)),
      layers_(std::make_unique<LayerState>(conf_, std::move(hooks))),
      listener_(io, *this, {.http2 = true, .timeouts = timeouts}) {}

RestServer::~RestServer() = default;

void RestServer::AddRoutes(const std::vector<Route>& routes) {
  for (const auto& r : routes) router_.Add(r.method, r.path, Wrap(r));
}

void RestServer::SpreadConnections(std::vector<asio::any_io_executor> executors) {
  listener_.SpreadConnections(std::move(executors));
}

Status RestServer::Start() {
  return listener_.Listen(conf_.Host, conf_.Port, conf_.CertFile, conf_.KeyFile);
}

std::shared_ptr<Stats> RestServer::stats() const { return layers_->stats(); }
std::shared_ptr<trace::Tracer> RestServer::tracer() const { return layers_->tracer(); }

void RestServer::Stop() {
  listener_.Stop();
  layers_->Stop();
}

bool RestServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  bool finished = listener_.Shutdown(deadline);
  layers_->Stop();
  return finished;
}

asio::awaitable<Response> RestServer::Dispatch(ExchangePtr ex) {
  if (!UnescapePath(TargetPath(ex->req.target()), ex->path)) {
    ex->close_after = true;
    co_return Reply(bhttp::status::bad_request, "400 Bad Request");
  }
  // Most paths arrive clean and are looked up as they are.
  std::string cleaned;
  std::string_view path = ex->path;
  if (!IsClean(path)) path = cleaned = CleanPath(path);
  auto match = router_.Find(ex->req.method_string(), path);
  switch (match.outcome) {
    case Router::Outcome::kFound:
      co_return co_await (*match.handler)(ex);
    case Router::Outcome::kMethodNotAllowed: {
      Response res = EmptyReply(bhttp::status::method_not_allowed);
      res.set(bhttp::field::allow, match.allow);
      co_return res;
    }
    case Router::Outcome::kNotFound:
      break;
  }
  co_return Reply(bhttp::status::not_found, "404 page not found\n");
}

Handler RestServer::Wrap(const Route& route) const {
  // The route's layers around its handler, run by one coroutine. RunLayers holds the chain
  // by reference: the router keeps this handler, and the server outlives the requests it
  // serves (Shutdown drains them before anything is destroyed).
  struct Chain {
    std::vector<Layer> layers;
    Handler handler;
  };
  auto chain =
      std::make_shared<Chain>(Chain{layers_->ForRoute(route.method, route.path), route.handler});
  return
      [chain](ExchangePtr ex) { return RunLayers(chain->layers, chain->handler, std::move(ex)); };
}

}  // namespace platform::http
