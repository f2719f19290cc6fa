#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/types.h"

namespace platform::http {

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual asio::awaitable<Response> Dispatch(ExchangePtr ex) = 0;
};

// How long a connection may keep the server waiting, whatever its protocol.
struct Timeouts {
  // Between requests (HTTP/1.1), or with no stream open (HTTP/2); also for the first bytes.
  std::chrono::milliseconds idle{60000};
  // For what is due once started: a TLS handshake, the rest of a request head, the next
  // bytes of a body, the HTTP/2 preface.
  std::chrono::milliseconds read{30000};
  // For a reply that cannot go out (a stalled socket, or an HTTP/2 client that gives its
  // stream no window).
  std::chrono::milliseconds send{30000};
};

struct ListenOptions {
  // HTTP/2 beside HTTP/1.1: chosen by ALPN over TLS, by its connection preface in clear.
  bool http2 = false;
  Timeouts timeouts;
};

// A port taken from the configuration must name one: 0 would listen on a port chosen at
// random, which nothing (the gateway key, an operator) would know. The error reads as a
// listener's would.
Status CheckConfiguredPort(const std::string& host, int64_t port);

// Accepts connections and serves each as one coroutine on its own strand. Every
// listener reads requests with the same limits and framing rules (request_parser.h).
// Each io_context it serves on must be run by one thread: what it keeps per context (the
// deadline queue, the timeout sweep) takes no lock.
class Listener {
 public:
  Listener(asio::io_context& io, Dispatcher& dispatcher, ListenOptions options = {});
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
  // HTTP/1.1 replies say Connection: close; HTTP/2 connections get GOAWAY), then cuts
  // whatever is left and cancels its requests. True when everything finished before the
  // deadline.
  bool Shutdown(std::chrono::steady_clock::time_point deadline);
  int port() const;  // the bound port (useful when 0 was asked for)

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
