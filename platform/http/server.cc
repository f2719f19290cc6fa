#include "platform/http/server.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <charconv>

#include "platform/http/layers.h"

namespace platform::http {
namespace {

using tcp = asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kReadTimeout = std::chrono::seconds(30);
// The largest body a connection reads into memory, whatever its declared length.
constexpr uint64_t kMaxBodyBytes = 32ull << 20;

std::string PeerText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// The status line and header fields as they go on the wire, written together with the
// body in one gather: Beast's serializer composes a dozen buffer views for the same bytes.
std::string WireHeader(const Response& res) {
  std::string h;
  h.reserve(160);
  unsigned v = res.version(), code = res.result_int();
  h += "HTTP/";
  h += static_cast<char>('0' + v / 10);
  h += '.';
  h += static_cast<char>('0' + v % 10);
  h += ' ';
  h += static_cast<char>('0' + code / 100 % 10);
  h += static_cast<char>('0' + code / 10 % 10);
  h += static_cast<char>('0' + code % 10);
  h += ' ';
  beast::string_view reason = res.reason();
  h += reason.empty() ? bhttp::obsolete_reason(res.result()) : reason;
  h += "\r\n";
  for (const auto& f : res) {
    h += f.name_string();
    h += ": ";
    h += f.value();
    h += "\r\n";
  }
  h += "\r\n";
  return h;
}

template <class Stream>
struct Conn {
  explicit Conn(Stream s) : stream(std::move(s)) {}
  Stream stream;
  beast::flat_buffer buf;
};

beast::tcp_stream& Lowest(beast::tcp_stream& s) { return s; }
beast::tcp_stream& Lowest(beast::ssl_stream<beast::tcp_stream>& s) { return s.next_layer(); }

template <class Stream>
asio::awaitable<void> Serve(std::shared_ptr<Conn<Stream>> conn, Dispatcher& dispatcher,
                            std::string peer) {
  for (;;) {
    auto parser = std::make_shared<bhttp::request_parser<bhttp::string_body>>();
    parser->header_limit(1 << 20);
    parser->body_limit(kMaxBodyBytes);
    Lowest(conn->stream).expires_after(kIdleTimeout);
    auto [ec, n] = co_await bhttp::async_read_header(conn->stream, conn->buf, *parser, kUseTuple);
    if (ec) break;
    Lowest(conn->stream).expires_never();

    auto ex = std::make_shared<Exchange>();
    ex->peer = peer;
    // The parser keeps what it needs to read the body in its own state, so the header can
    // move out instead of being copied field by field.
    ex->req.base() = std::move(parser->get().base());
    std::weak_ptr<Exchange> weak = ex;
    ex->client_gone = [conn] {
      char c;
      int fd = Lowest(conn->stream).socket().native_handle();
      return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    };
    ex->read_body = [conn, parser, weak]() -> asio::awaitable<Status> {
      auto ex = weak.lock();
      if (!ex || ex->body_read) co_return Status{};
      // A small body usually came in with the header: parse what is buffered first.
      while (!parser->is_done() && conn->buf.size() > 0) {
        beast::error_code pec;
        size_t used = parser->put(conn->buf.data(), pec);
        conn->buf.consume(used);
        if (pec == bhttp::error::need_more) break;
        if (pec) co_return Err(pec.message());
        if (used == 0) break;
      }
      if (!parser->is_done()) {
        Lowest(conn->stream).expires_after(kReadTimeout);
        auto [ec, n] = co_await bhttp::async_read(conn->stream, conn->buf, *parser, kUseTuple);
        Lowest(conn->stream).expires_never();
        if (ec) co_return Err(ec.message());
      }
      ex->req.body() = std::move(parser->get().body());
      ex->body_read = true;
      co_return Status{};
    };

    Response res = co_await dispatcher.Dispatch(ex);
    bool keep_alive =
        ex->req.keep_alive() && !ex->close_after && (ex->body_read || parser->is_done());
    res.version(ex->req.version());
    res.keep_alive(keep_alive);
    res.prepare_payload();
    std::string head = WireHeader(res);
    std::array<asio::const_buffer, 2> wire{asio::buffer(head), asio::buffer(res.body())};
    auto [wec, wn] = co_await asio::async_write(conn->stream, wire, kUseTuple);
    if (wec) {
      ex->logger.Error("write response failed, error: " + wec.message());
      break;
    }
    if (!keep_alive) break;
  }
  beast::error_code ignored;
  Lowest(conn->stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

Response Reply(bhttp::status status, std::string body, std::string content_type) {
  Response res{status, 11};
  res.set(bhttp::field::content_type, content_type);
  res.body() = std::move(body);
  return res;
}

long long DeclaredLength(const Request& req) {
  auto it = req.find(bhttp::field::content_length);
  if (it == req.end()) return -1;
  // The parser has accepted the value already, so it is a plain decimal number.
  long long n = 0;
  std::from_chars(it->value().data(), it->value().data() + it->value().size(), n);
  return n;
}

Response EmptyReply(bhttp::status status) {
  Response res{status, 11};
  return res;
}

struct Listener::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, Dispatcher& d) : io(io), dispatcher(d), acceptor(io) {}

  asio::awaitable<void> Accept() {
    auto self = shared_from_this();
    for (;;) {
      tcp::socket sock(NextExecutor());
      auto [ec] = co_await acceptor.async_accept(sock, kUseTuple);
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      boost::system::error_code pec;
      auto ep = sock.remote_endpoint(pec);
      std::string peer = pec ? "" : PeerText(ep);
      sock.set_option(tcp::no_delay(true), pec);
      auto ex = sock.get_executor();
      if (tls) {
        auto conn = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(
            beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *tls));
        asio::co_spawn(
            ex,
            [conn, peer, this, self]() -> asio::awaitable<void> {
              Lowest(conn->stream).expires_after(kReadTimeout);
              auto [hec] =
                  co_await conn->stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
              if (hec) co_return;
              co_await Serve(conn, dispatcher, peer);
            },
            asio::detached);
      } else {
        auto conn = std::make_shared<Conn<beast::tcp_stream>>(beast::tcp_stream(std::move(sock)));
        asio::co_spawn(ex, Serve(conn, dispatcher, peer), asio::detached);
      }
    }
  }

  // A connection's coroutine runs on a strand of the shared context, or, when the
  // connections are spread, on one of the single-threaded contexts in turn.
  asio::any_io_executor NextExecutor() {
    if (spread.empty()) return asio::make_strand(io);
    return spread[next_spread++ % spread.size()];
  }

  asio::io_context& io;
  Dispatcher& dispatcher;
  tcp::acceptor acceptor;
  std::unique_ptr<asio::ssl::context> tls;
  std::vector<asio::any_io_executor> spread;
  size_t next_spread = 0;
};

Listener::Listener(asio::io_context& io, Dispatcher& d) : impl_(std::make_shared<Impl>(io, d)) {}
Listener::~Listener() { Stop(); }

Status Listener::Listen(const std::string& host, int port, const std::string& cert_file,
                        const std::string& key_file) {
  boost::system::error_code ec;
  if (!cert_file.empty() || !key_file.empty()) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(cert_file, ec);
    if (ec) return Err("open " + cert_file + ": " + ec.message());
    ctx->use_private_key_file(key_file, asio::ssl::context::pem, ec);
    if (ec) return Err("open " + key_file + ": " + ec.message());
    impl_->tls = std::move(ctx);
  }
  asio::ip::address addr;
  if (host.empty()) {
    // All interfaces: dual-stack where the machine has IPv6, else IPv4.
    tcp::acceptor probe(impl_->io);
    probe.open(tcp::v6(), ec);
    addr = ec ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address_v6::any();
    ec.clear();
  } else {
    addr = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl_->io);
      auto results = resolver.resolve(host, std::to_string(port), ec);
      if (ec || results.empty())
        return Err("listen tcp " + host + ":" + std::to_string(port) + ": " + ec.message());
      addr = results.begin()->endpoint().address();
    }
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec) return Err(where + ec.message());
  if (addr.is_v6()) a.set_option(asio::ip::v6_only(false), ec);
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) {
    a.close();
    return Err(where + "bind: " + ec.message());
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err(where + ec.message());
  asio::co_spawn(a.get_executor(), impl_->Accept(), asio::detached);
  return {};
}

void Listener::SpreadConnections(std::vector<asio::any_io_executor> executors) {
  impl_->spread = std::move(executors);
}

void Listener::Stop() {
  auto impl = impl_;
  asio::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

int Listener::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Mux::Handle(const std::string& pattern, Handler h) { handlers_[pattern] = std::move(h); }

asio::awaitable<Response> Mux::Dispatch(ExchangePtr ex) {
  std::string_view target = ex->req.target();
  std::string raw(target.substr(0, target.find('?')));
  if (!UnescapePath(raw, ex->path)) co_return Reply(bhttp::status::bad_request, "400 Bad Request");
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, h] : handlers_) {
    bool match = pattern.back() == '/' ? ex->path.rfind(pattern, 0) == 0 : ex->path == pattern;
    if (match && pattern.size() >= best_len) {
      best = &h;
      best_len = pattern.size();
    }
  }
  if (!best) co_return Reply(bhttp::status::not_found, "404 page not found\n");
  co_return co_await (*best)(ex);
}

Mux& DefaultMux() {
  static Mux* mux = new Mux();
  return *mux;
}

RestServer::RestServer(asio::io_context& io, config::RestConf conf)
    : io_(io),
      conf_(std::move(conf)),
      layers_(std::make_unique<LayerState>(conf_)),
      listener_(io, *this) {}

RestServer::~RestServer() = default;

void RestServer::Use(Layer middleware) { middlewares_.push_back(std::move(middleware)); }

void RestServer::AddRoutes(const std::vector<Route>& routes) {
  for (const auto& r : routes) router_.Add(r.method, r.path, Wrap(r));
}

void RestServer::SpreadConnections(std::vector<asio::any_io_executor> executors) {
  listener_.SpreadConnections(std::move(executors));
}

Status RestServer::Start() {
  return listener_.Listen(conf_.Host, static_cast<int>(conf_.Port), conf_.CertFile, conf_.KeyFile);
}

std::shared_ptr<Stats> RestServer::stats() const { return layers_->stats(); }
std::shared_ptr<trace::Tracer> RestServer::tracer() const { return layers_->tracer(); }

void RestServer::Stop() {
  listener_.Stop();
  layers_->Stop();
}

asio::awaitable<Response> RestServer::Dispatch(ExchangePtr ex) {
  std::string_view target = ex->req.target();
  std::string raw(target.substr(0, target.find('?')));
  if (!UnescapePath(raw, ex->path)) {
    ex->close_after = true;
    co_return Reply(bhttp::status::bad_request, "400 Bad Request");
  }
  auto match = router_.Find(std::string(ex->req.method_string()), CleanPath(ex->path));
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
  // Innermost first: the route's handler, then the middlewares, then the frame's layers.
  Handler h = route.handler;
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) {
    h = [layer = *it, next = std::move(h)](ExchangePtr ex) { return layer(std::move(ex), next); };
  }
  auto layers = layers_->ForRoute(route.method, route.path);
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    h = [layer = *it, next = std::move(h)](ExchangePtr ex) { return layer(std::move(ex), next); };
  }
  return h;
}

}  // namespace platform::http
