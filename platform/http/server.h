#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/config/settings.h"
#include "platform/http/layers.h"
#include "platform/http/router.h"
#include "platform/http/types.h"

namespace platform::trace {
class Tracer;
}

namespace platform::http {

class Stats;

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual asio::awaitable<Response> Dispatch(ExchangePtr ex) = 0;
};

// Accepts connections and serves each as one coroutine on its own strand. Every
// listener reads requests with the same limits and framing rules (request_parser.h).
// Each io_context it serves on must be run by one thread: what it keeps per context (the
// deadline queue) takes no lock.
// A port taken from the configuration must name one: 0 would listen on a port chosen at
// random, which nothing (the gateway key, an operator) would know. The error reads as a
// listener's would.
Status CheckConfiguredPort(const std::string& host, int64_t port);

class Listener {
 public:
  Listener(asio::io_context& io, Dispatcher& dispatcher);
  ~Listener();
  // Binds and starts accepting; TLS when a certificate or key file is given. Port 0 asks
  // for a free port; one outside 0..65535 is refused.
  Status Listen(const std::string& host, int64_t port, const std::string& cert_file = {},
                const std::string& key_file = {});
  // Serves the connections accepted from now on in turn on these executors, each of a
  // context run by one thread, instead of on strands of the listener's context.
  void SpreadConnections(std::vector<asio::any_io_executor> executors);
  // Stops accepting; the connections go on.
  void Stop();
  // Drains, blocking the caller (never an io thread) until `deadline` at most: stops
  // accepting, closes the idle connections, lets the requests in progress finish (their
  // replies say Connection: close), then cuts whatever is left and cancels its requests.
  // True when everything finished before the deadline.
  bool Shutdown(std::chrono::steady_clock::time_point deadline);
  int port() const;  // the bound port (useful when 0 was asked for)

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Exact paths, plus subtrees for patterns that end in "/" (longest wins).
class Mux : public Dispatcher {
 public:
  void Handle(const std::string& pattern, Handler h);
  asio::awaitable<Response> Dispatch(ExchangePtr ex) override;

 private:
  std::map<std::string, Handler> handlers_;
};

struct Route {
  std::string method;
  std::string path;
  Handler handler;
};

// The API server: route matching, then every route's layers (layers.h) and the route's
// handler.
class RestServer : public Dispatcher {
 public:
  RestServer(asio::io_context& io, config::RestConf conf, RouteHooks hooks = {});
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
