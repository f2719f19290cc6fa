#include "platform/http/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "platform/http/body.h"
#include "platform/http/layers.h"
#include "platform/http/request_parser.h"

namespace platform::http {
namespace {

using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kReadTimeout = std::chrono::seconds(30);
// Room for a whole head at its limits and the read that passes them.
constexpr size_t kMaxBuffered = kMaxRequestLine + kMaxHeaderFields + (8 << 10);
// A connection keeps at most this much input buffer between requests.
constexpr size_t kKeptBuffer = 16 << 10;
// After answering a request whose body was not read, the connection drops a little more
// input before it closes, so that the answer is not lost to the reset that closing a
// socket with unread input sends.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 << 10;
// An accept that fails for want of descriptors or memory is retried after this pause.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kAcceptLogEvery = std::chrono::seconds(1);
// Requests cut by a drain get this long to unwind, so that they still leave their traces.
constexpr auto kCutGrace = std::chrono::milliseconds(500);
// Readiness events a departure watch looks at before it gives up (pipelined bytes, TLS
// records); a steady readiness must not turn into a loop.
constexpr int kMaxWatchWakeups = 8;
// How long a request runs before the connection watches for its client's departure.
constexpr auto kWatchAfter = std::chrono::milliseconds(20);

std::string PeerText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Whether the client has gone: the connection was reset, or the client shut its side
// with nothing of a next request waiting (pipelined bytes, in the socket or already in
// our buffer, are not a departure). Over TLS waiting bytes may be the close_notify
// itself, so there any shutdown of the client's side is.
bool PeerGone(int fd, bool tls, bool next_request_buffered) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  if (!(p.revents & POLLRDHUP) || next_request_buffered) return false;
  if (tls) return true;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// What the listener's drain needs of a connection, whatever its stream. The members are
// used on the connection's executor only.
struct ConnBase : std::enable_shared_from_this<ConnBase> {
  explicit ConnBase(asio::any_io_executor e) : executor(std::move(e)) {}
  virtual ~ConnBase() = default;
  virtual void Close() = 0;
  asio::any_io_executor executor;
  bool idle = false;                // waiting for a handshake or a request head
  std::weak_ptr<Exchange> current;  // the request in progress
};

beast::tcp_stream& Lowest(beast::tcp_stream& s) { return s; }
beast::tcp_stream& Lowest(TlsStream& s) { return s.next_layer(); }

template <class Stream>
struct Conn : ConnBase {
  Conn(Stream s, bool tls) : ConnBase(s.get_executor()), stream(std::move(s)), tls(tls) {}
  void Close() override { Lowest(stream).close(); }
  bool ClientGone() {
    return PeerGone(Lowest(stream).socket().native_handle(), tls, buf.size() > 0);
  }
  Stream stream;
  beast::flat_buffer buf{kMaxBuffered};
  std::optional<RequestParser> parser;  // of the request in progress
  asio::cancellation_signal watch;      // ends the departure watch of the request in progress
  uint64_t watch_epoch = 0;             // changes when a request's watch ends
  std::optional<DeadlineQueue::Entry> watch_after;  // when the watch of the request starts
  std::string head;  // the reply's head being written, its room kept for the next
  bool tls;
};

}  // namespace

// The connections of one listener and the count of its exchanges alive, for the drain.
struct ConnTable {
  std::atomic<bool> draining{false};
  std::shared_ptr<std::atomic<int64_t>> in_flight = std::make_shared<std::atomic<int64_t>>(0);

  void Add(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lk(mu_);
    conns_[c.get()] = c;
  }
  void Remove(ConnBase* c) {
    std::lock_guard lk(mu_);
    conns_.erase(c);
  }
  size_t size() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }
  // Runs `fn` on every connection's own executor.
  void Post(std::function<void(ConnBase&)> fn) {
    std::lock_guard lk(mu_);
    for (auto& [p, weak] : conns_) {
      if (auto c = weak.lock()) asio::post(c->executor, [c, fn] { fn(*c); });
    }
  }

 private:
  std::mutex mu_;
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns_;
};

namespace {

void ClientLeft(Exchange& ex) {
  ex.client_left = true;
  ex.ctx->Cancel();
}

// Waits for the socket to be readable while the request runs and looks whether the
// client has left. The reactor re-arms the socket for every wait, so bytes already
// waiting (a pipelined request) complete each wait at once: hence the cap.
template <class Stream>
void Watch(std::shared_ptr<Conn<Stream>> conn, std::weak_ptr<Exchange> weak, int wakeups) {
  auto look = [conn, weak, wakeups, epoch = conn->watch_epoch](boost::system::error_code ec) {
    auto ex = weak.lock();
    // A wait that completed just as its request was answered must not start another.
    if (ec || !ex || epoch != conn->watch_epoch) return;
    if (conn->ClientGone()) return ClientLeft(*ex);
    if (wakeups < kMaxWatchWakeups) Watch(conn, weak, wakeups + 1);
  };
  Lowest(conn->stream)
      .socket()
      .async_wait(tcp::socket::wait_read,
                  asio::bind_cancellation_slot(conn->watch.slot(), std::move(look)));
}

// Watches the connection from the end of the request's input to its reply, so that a
// client that leaves cancels the request's context (also when it left before). Most
// requests are answered sooner than a client's departure could save anything: the watch
// starts only once the request has run for kWatchAfter, so that they cost no wait on the
// socket (and no system call to arm it).
template <class Stream>
void StartWatch(Conn<Stream>& conn, Exchange& ex) {
  Conn<Stream>* c = &conn;
  Exchange* e = &ex;
  conn.watch_after.emplace(*ex.deadlines, std::chrono::steady_clock::now() + kWatchAfter, [c, e] {
    Watch(std::static_pointer_cast<Conn<Stream>>(c->shared_from_this()), e->weak_from_this(), 0);
  });
}

template <class Stream>
asio::awaitable<beast::error_code> Write(Conn<Stream>& conn, Response& res) {
  res.prepare_payload();
  std::string& head = conn.head;
  head.clear();
  res.AppendHead(head);
  std::array<asio::const_buffer, 2> wire{asio::buffer(head), asio::buffer(res.body())};
  auto [ec, n] = co_await asio::async_write(conn.stream, wire, kUseTuple);
  co_return ec;
}

// Shuts the sending side, drops what the client still sends when asked to (bounded by
// time and bytes), and closes.
template <class Stream>
asio::awaitable<void> CloseConn(std::shared_ptr<Conn<Stream>> conn, bool linger) {
  auto& s = Lowest(conn->stream);
  beast::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (linger && !ec) {
    s.expires_after(kLingerTime);
    std::array<char, 16 << 10> scratch;
    for (size_t dropped = 0; dropped < kLingerBytes;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(scratch), kUseTuple);
      if (rec) break;
      dropped += n;
    }
  }
  s.close();
}

// Reads the body of the request in progress on `conn` by `plan` (see Exchange::read_body).
template <class Stream>
asio::awaitable<Status> ReadConnBody(Conn<Stream>& conn, Exchange& ex, BodyPlan plan) {
  if (ex.body_read) co_return Status{};
  RequestParser& parser = *conn.parser;
  parser.set_body_limit(plan.limit);
  parser.set_body_hold(plan.hold);
  parser.set_body_tap(plan.tap);
  beast::error_code pec;
  // A small body usually came in with the header: parse what is buffered first.
  while (!parser.is_done() && conn.buf.size() > 0) {
    size_t used = parser.put(conn.buf.data(), pec);
    conn.buf.consume(used);
    if (pec == bhttp::error::need_more) pec = {};
    if (pec || used == 0) break;
  }
  if (!pec && !parser.is_done()) {
    ex.body_pending = true;
    Lowest(conn.stream).expires_after(kReadTimeout);
    // The go-ahead and the read end when the request's context does (its deadline, a
    // drain).
    ex.ctx->OnCancel([c = &conn] { Lowest(c->stream).cancel(); });
    if (ex.ctx->cancelled()) pec = asio::error::operation_aborted;
    // A client that waits for the go-ahead gets it now that the body is wanted, unless it
    // has sent some of the body already.
    if (!pec && ExpectsContinue(ex.req) && parser.body_size() == 0) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(
          conn.stream, asio::buffer(kContinue.data(), kContinue.size()), kUseTuple);
      pec = wec;
    }
    if (!pec) {
      auto [ec, n] = co_await bhttp::async_read(conn.stream, conn.buf, parser, kUseTuple);
      pec = ec;
    }
    ex.ctx->ClearOnCancel();
    Lowest(conn.stream).expires_never();
    ex.body_pending = false;
  }
  parser.set_body_tap(nullptr);  // it points into the caller's frame
  ex.body_size = parser.body_size();
  // What did arrive stays readable, for the request's record.
  ex.req.body() = std::move(parser.get().body());
  if (pec) {
    int status = parser.refusal() ? parser.refusal()->CodeIn(ErrorDomain::kHttpStatus, 400)
                                  : BodyErrorStatus(pec);
    co_return HttpError(status, pec.message());
  }
  ex.body_read = true;
  // A request without a body has its watch from the start.
  if (!conn.watch_after) StartWatch(conn, ex);
  co_return Status{};
}

template <class Stream>
asio::awaitable<void> Serve(std::shared_ptr<Conn<Stream>> conn, Dispatcher& dispatcher,
                            std::shared_ptr<ConnTable> table, std::string peer) {
  table->Add(conn);
  DeadlineQueue& deadlines = DeadlineQueue::For(conn->executor);
  bool linger = false;
  try {
    bool serving = !table->draining;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      conn->idle = true;
      Lowest(conn->stream).expires_after(kReadTimeout);
      auto [hec] = co_await conn->stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
      conn->idle = false;
      serving = !hec && !table->draining;
    }
    while (serving && !table->draining) {
      RequestParser& parser = conn->parser.emplace();
      Lowest(conn->stream).expires_after(kIdleTimeout);
      conn->idle = true;
      auto [ec, n] = co_await bhttp::async_read_header(conn->stream, conn->buf, parser, kUseTuple);
      conn->idle = false;
      if (ec) {
        if (Error why = HeadRefusal(parser, ec); why.domain == ErrorDomain::kHttpStatus) {
          Response res = Reply(static_cast<bhttp::status>(why.code), why.message);
          res.keep_alive(false);
          co_await Write(*conn, res);
          linger = true;
        }
        break;
      }
      Lowest(conn->stream).expires_never();

      auto ex = std::make_shared<Exchange>();
      table->in_flight->fetch_add(1, std::memory_order_acq_rel);
      ex->in_flight = table->in_flight;
      ex->peer = peer;
      ex->deadlines = &deadlines;
      // The parser keeps what it needs to read the body in its own state, so the head
      // moves out; the body, when read, follows.
      ex->req = std::move(parser.get());
      conn->current = ex;
      // Both live as long as the exchange is served, within this loop's turn.
      Conn<Stream>* c = conn.get();
      Exchange* e = ex.get();
      ex->client_gone = [c] { return c->ClientGone(); };
      ex->read_body = [c, e](const BodyPlan& plan) { return ReadConnBody(*c, *e, plan); };
      if (parser.is_done()) StartWatch(*conn, *ex);

      Response res = co_await dispatcher.Dispatch(ex);
      conn->watch_after.reset();
      conn->watch.emit(asio::cancellation_type::terminal);
      ++conn->watch_epoch;
      bool body_done = ex->body_read || parser.is_done();
      bool keep_alive = ex->req.keep_alive() && !ex->close_after && body_done && !table->draining;
      res.version(ex->req.version());
      res.keep_alive(keep_alive);
      if (auto wec = co_await Write(*conn, res)) {
        // A client that left cannot read its answer: that is no fault of the server's.
        if (!ex->client_left) ex->logger.Error("write response failed, error: " + wec.message());
        break;
      }
      if (!keep_alive) {
        linger = !body_done;
        break;
      }
      if (conn->buf.capacity() > kKeptBuffer && conn->buf.size() == 0) conn->buf.shrink_to_fit();
    }
  } catch (const std::exception& e) {
    // A fault of one connection ends that connection only.
    log::Error("http: connection of " + peer + " ended on a fault: " + e.what());
    linger = false;
  }
  conn->watch_after.reset();
  co_await CloseConn(conn, linger);
  table->Remove(conn.get());
}

}  // namespace

Response Reply(bhttp::status status, std::string body, std::string content_type) {
  Response res{status, 11};
  res.set(bhttp::field::content_type, content_type);
  res.body() = std::move(body);
  return res;
}

Response EmptyReply(bhttp::status status) {
  Response res{status, 11};
  return res;
}

struct Listener::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, Dispatcher& d) : io(io), dispatcher(d), acceptor(io) {}

  asio::awaitable<void> Accept() {
    auto self = shared_from_this();
    asio::steady_timer pause(acceptor.get_executor());
    SteadyClock::time_point last_log{};
    for (;;) {
      tcp::socket sock(NextExecutor());
      auto [ec] = co_await acceptor.async_accept(sock, kUseTuple);
      if (ec) {
        if (!acceptor.is_open()) co_return;
        if (ec == asio::error::connection_aborted) continue;  // that client's loss only
        // Out of descriptors (EMFILE, ENFILE) or memory: retrying at once would spin on
        // the same error while the backlog waits. Pause, and say so once a second at most.
        auto now = SteadyClock::now();
        if (now - last_log >= kAcceptLogEvery) {
          last_log = now;
          log::Error("http: accept on port " + std::to_string(local_port) + ": " + ec.message() +
                     "; accepting again in 100ms");
        }
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(kUseTuple);
        continue;
      }
      boost::system::error_code pec;
      auto ep = sock.remote_endpoint(pec);
      std::string peer = pec ? "" : PeerText(ep);
      sock.set_option(tcp::no_delay(true), pec);
      auto ex = sock.get_executor();
      if (tls) {
        auto conn = std::make_shared<Conn<TlsStream>>(
            TlsStream(beast::tcp_stream(std::move(sock)), *tls), true);
        asio::co_spawn(ex, Serve(conn, dispatcher, table, peer), asio::detached);
      } else {
        auto conn =
            std::make_shared<Conn<beast::tcp_stream>>(beast::tcp_stream(std::move(sock)), false);
        asio::co_spawn(ex, Serve(conn, dispatcher, table, peer), asio::detached);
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
  int local_port = 0;
  std::unique_ptr<asio::ssl::context> tls;
  std::vector<asio::any_io_executor> spread;
  size_t next_spread = 0;
  std::shared_ptr<ConnTable> table = std::make_shared<ConnTable>();
};

Listener::Listener(asio::io_context& io, Dispatcher& d) : impl_(std::make_shared<Impl>(io, d)) {}
Listener::~Listener() { Stop(); }

Status CheckConfiguredPort(const std::string& host, int64_t port) {
  if (port >= 1 && port <= 65535) return {};
  return Err("listen tcp " + host + ":" + std::to_string(port) + ": invalid port");
}

Status Listener::Listen(const std::string& host, int64_t port, const std::string& cert_file,
                        const std::string& key_file) {
  if (port < 0 || port > 65535)
    return Err("listen tcp " + host + ":" + std::to_string(port) + ": invalid port");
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
  impl_->local_port = a.local_endpoint(ec).port();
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

bool Listener::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto table = impl_->table;
  table->draining = true;
  Stop();
  // Idle connections close now; busy ones close after their reply.
  table->Post([](ConnBase& c) {
    if (c.idle) c.Close();
  });
  auto finished = [&] { return table->in_flight->load() == 0 && table->size() == 0; };
  while (!finished() && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (finished()) return true;
  // Closed first: a request whose end the cancelling brings about at once must not get
  // its answer out.
  table->Post([](ConnBase& c) {
    c.Close();
    if (auto ex = c.current.lock()) ex->ctx->Cancel();
  });
  auto grace = SteadyClock::now() + kCutGrace;
  while (table->in_flight->load() > 0 && SteadyClock::now() < grace) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int Listener::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Mux::Handle(const std::string& pattern, Handler h) { handlers_[pattern] = std::move(h); }

asio::awaitable<Response> Mux::Dispatch(ExchangePtr ex) {
  if (!UnescapePath(TargetPath(ex->req.target()), ex->path))
    co_return Reply(bhttp::status::bad_request, "400 Bad Request");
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

RestServer::RestServer(asio::io_context& io, config::RestConf conf, RouteHooks hooks)
    : conf_(std::move(conf)),
      layers_(std::make_unique<LayerState>(conf_, std::move(hooks))),
      listener_(io, *this) {}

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
