#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/config/settings.h"
#include "platform/http/layers.h"
#include "platform/http/listener.h"
#include "platform/http/router.h"
#include "platform/http/types.h"

namespace platform::trace {
class Tracer;
}

namespace platform::http {

class Stats;

struct Route {
  std::string method;
  std::string path;
  Handler handler;
};

// The API server: route matching, then every route's layers (layers.h) and the route's
// handler. It speaks HTTP/1.1 and HTTP/2 (by ALPN over TLS, by prior knowledge in clear):
// every request, whichever its protocol, takes the same way through Dispatch.
class RestServer : public Dispatcher {
 public:
  RestServer(asio::io_context& io, config::RestConf conf, RouteHooks hooks = {},
             Timeouts timeouts = {});
  ~RestServer() override;

  void AddRoutes(const std::vector<Route>& routes);
  // See Listener::SpreadConnections.
  void SpreadConnections(std::vector<asio::any_io_executor> executors);
  Status Start();
  void Stop();
  // See Listener::Shutdown; also stops the layers' background work.
  bool Shutdown(std::chrono::steady_clock::time_point deadline);
  int port() const { return listener_.port(); }
  // The routes' statistics and the tracer of their spans, for the reporter and the
  // exporter that run beside the server.
  std::shared_ptr<Stats> stats() const;
  std::shared_ptr<trace::Tracer> tracer() const;

  asio::awaitable<Response> Dispatch(ExchangePtr ex) override;

 private:
  Handler Wrap(const Route& route) const;

  config::RestConf conf_;
  Router router_;
  std::unique_ptr<LayerState> layers_;
  Listener listener_;
};

}  // namespace platform::http
