#pragma once

// What the listener and the two protocols' connections share: the table of connections
// that the drain walks, the settings a connection is served with, and the entry points of
// each protocol. Internal to the HTTP server.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/http/listener.h"

namespace platform::http {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

inline beast::tcp_stream& Lowest(beast::tcp_stream& s) { return s; }
inline beast::tcp_stream& Lowest(TlsStream& s) { return s.next_layer(); }

// What the listener's drain needs of a connection, whatever its protocol. The members are
// used on the connection's executor only.
class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  explicit ConnBase(asio::any_io_executor e) : executor(std::move(e)) {}
  virtual ~ConnBase() = default;
  // Takes no new requests: closes at once when none is in progress, else once they are
  // answered.
  virtual void Drain() = 0;
  // Closes now, and cancels the requests still in progress.
  virtual void Cut() = 0;
  asio::any_io_executor executor;
};

// The connections of one listener and the count of its exchanges alive, for the drain.
class ConnTable {
 public:
  std::atomic<bool> draining{false};
  std::shared_ptr<std::atomic<int64_t>> in_flight = std::make_shared<std::atomic<int64_t>>(0);

  void Add(const std::shared_ptr<ConnBase>& c);
  void Remove(ConnBase* c);
  size_t size();
  // Runs `fn` on every connection's own executor.
  void Post(std::function<void(ConnBase&)> fn);

 private:
  std::mutex mu_;
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns_;
};

// What every connection of a listener is served with.
struct ConnEnv {
  Dispatcher* dispatcher = nullptr;
  std::shared_ptr<ConnTable> table;
  ListenOptions options;
  std::string peer;  // "host:port" of the client
};

// The client has gone: the request's context is cancelled, and its answer becomes 499.
void ClientLeft(Exchange& ex);

// Serves one accepted connection: the TLS handshake when `tls` is set, then HTTP/2 when
// ALPN chose it (or, in clear, when the client's first bytes are the HTTP/2 preface), else
// HTTP/1.1.
asio::awaitable<void> ServeConnection(asio::ip::tcp::socket sock, asio::ssl::context* tls,
                                      ConnEnv env);

// HTTP/1.1 on a connection whose first bytes, if any were read, are in `buf`.
asio::awaitable<void> ServeHttp1(beast::tcp_stream s, beast::flat_buffer buf, ConnEnv env);
asio::awaitable<void> ServeHttp1(TlsStream s, beast::flat_buffer buf, ConnEnv env);

// HTTP/2 on a connection whose first bytes, if any were read, are `first` (the client
// preface among them).
asio::awaitable<void> ServeHttp2(beast::tcp_stream s, std::string first, ConnEnv env);
asio::awaitable<void> ServeHttp2(TlsStream s, std::string first, ConnEnv env);

}  // namespace platform::http
