// HTTP/1.1 connections: one request at a time, read with Beast's parser under our own
// framing rules, answered in order.

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <optional>
#include <type_traits>

#include "platform/http/body.h"
#include "platform/http/connection.h"
#include "platform/http/request_parser.h"
#include "platform/http/sweep.h"

namespace platform::http {
namespace {

using tcp = asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Room for a whole head at its limits and the read that passes them.
constexpr size_t kMaxBuffered = kMaxRequestLine + kMaxHeaderFields + (8 << 10);
// A connection keeps at most this much input buffer between requests.
constexpr size_t kKeptBuffer = 16 << 10;
// After answering a request whose body was not read, the connection drops a little more
// input before it closes, so that the answer is not lost to the reset that closing a
// socket with unread input sends.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 << 10;
// Readiness events a departure watch looks at before it gives up (pipelined bytes, TLS
// records); a steady readiness must not turn into a loop.
constexpr int kMaxWatchWakeups = 8;
// How long a request runs before the connection watches for its client's departure.
constexpr auto kWatchAfter = std::chrono::milliseconds(20);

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

template <class Stream>
struct H1Conn : ConnBase, Sweep::Member {
  H1Conn(Stream s, beast::flat_buffer b, Timeouts t)
      : ConnBase(s.get_executor()),
        stream(std::move(s)),
        buf(std::move(b)),
        timeouts(t),
        sweep(Sweep::For(executor)) {
    buf.max_size(kMaxBuffered);
    sweep.Add(this);
  }
  ~H1Conn() override { sweep.Remove(this); }
  void Close() { Lowest(stream).close(); }
  // A head (the idle timeout) or a body (the read timeout) that takes too long to come
  // ends the connection, as a timed-out read would.
  void OnSweep(Sweep::Clock::time_point now) override {
    if ((idle && now - waiting_since > timeouts.idle) ||
        (ex_body_pending && now - waiting_since > timeouts.read)) {
      Close();
    }
  }
  void Drain() override {
    if (idle) Close();
  }
  // Closed first: a request whose end the cancelling brings about at once must not get
  // its answer out.
  void Cut() override {
    Close();
    if (auto ex = current.lock()) ex->ctx->Cancel();
  }
  bool ClientGone() {
    return PeerGone(Lowest(stream).socket().native_handle(), kTls, buf.size() > 0);
  }
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
  Stream stream;
  beast::flat_buffer buf;
  Timeouts timeouts;
  Sweep& sweep;
  bool idle = false;             // waiting for a request head
  bool ex_body_pending = false;  // waiting for the body of the request in progress
  Sweep::Clock::time_point waiting_since;
  std::weak_ptr<Exchange> current;      // the request in progress
  std::optional<RequestParser> parser;  // of the request in progress
  asio::cancellation_signal watch;      // ends the departure watch of the request in progress
  uint64_t watch_epoch = 0;             // changes when a request's watch ends
  std::optional<DeadlineQueue::Entry> watch_after;  // when the watch of the request starts
  std::string head;  // the reply's head being written, its room kept for the next
};

// Waits for the socket to be readable while the request runs and looks whether the
// client has left. The reactor re-arms the socket for every wait, so bytes already
// waiting (a pipelined request) complete each wait at once: hence the cap.
template <class Stream>
void Watch(std::shared_ptr<H1Conn<Stream>> conn, std::weak_ptr<Exchange> weak, int wakeups) {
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
void StartWatch(H1Conn<Stream>& conn, Exchange& ex) {
  H1Conn<Stream>* c = &conn;
  Exchange* e = &ex;
  conn.watch_after.emplace(*ex.deadlines, std::chrono::steady_clock::now() + kWatchAfter, [c, e] {
    Watch(std::static_pointer_cast<H1Conn<Stream>>(c->shared_from_this()), e->weak_from_this(), 0);
  });
}

template <class Stream>
asio::awaitable<beast::error_code> Write(H1Conn<Stream>& conn, Response& res) {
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
asio::awaitable<void> CloseConn(std::shared_ptr<H1Conn<Stream>> conn, bool linger) {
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
asio::awaitable<Status> ReadConnBody(H1Conn<Stream>& conn, Exchange& ex, BodyPlan plan) {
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
    ex.body_pending = conn.ex_body_pending = true;
    conn.waiting_since = Sweep::Clock::now();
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
    ex.body_pending = conn.ex_body_pending = false;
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
asio::awaitable<void> Serve(std::shared_ptr<H1Conn<Stream>> conn, ConnEnv env) {
  ConnTable& table = *env.table;
  table.Add(conn);
  DeadlineQueue& deadlines = DeadlineQueue::For(conn->executor);
  bool linger = false;
  try {
    while (!table.draining) {
      RequestParser& parser = conn->parser.emplace();
      conn->waiting_since = Sweep::Clock::now();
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

      auto ex = std::make_shared<Exchange>();
      table.in_flight->fetch_add(1, std::memory_order_acq_rel);
      ex->in_flight = table.in_flight;
      ex->peer = env.peer;
      ex->deadlines = &deadlines;
      // The parser keeps what it needs to read the body in its own state, so the head
      // moves out; the body, when read, follows.
      ex->req = std::move(parser.get());
      conn->current = ex;
      // Both live as long as the exchange is served, within this loop's turn.
      H1Conn<Stream>* c = conn.get();
      Exchange* e = ex.get();
      ex->client_gone = [c] { return c->ClientGone(); };
      ex->read_body = [c, e](const BodyPlan& plan) { return ReadConnBody(*c, *e, plan); };
      if (parser.is_done()) StartWatch(*conn, *ex);

      Response res = co_await env.dispatcher->Dispatch(ex);
      conn->watch_after.reset();
      conn->watch.emit(asio::cancellation_type::terminal);
      ++conn->watch_epoch;
      bool body_done = ex->body_read || parser.is_done();
      bool keep_alive = ex->req.keep_alive() && !ex->close_after && body_done && !table.draining;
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
    log::Error("http: connection of " + env.peer + " ended on a fault: " + e.what());
    linger = false;
  }
  conn->watch_after.reset();
  conn->sweep.Remove(conn.get());
  co_await CloseConn(conn, linger);
  table.Remove(conn.get());
}

}  // namespace

asio::awaitable<void> ServeHttp1(beast::tcp_stream s, beast::flat_buffer buf, ConnEnv env) {
  auto conn = std::make_shared<H1Conn<beast::tcp_stream>>(std::move(s), std::move(buf),
                                                          env.options.timeouts);
  co_await Serve(std::move(conn), std::move(env));
}

asio::awaitable<void> ServeHttp1(TlsStream s, beast::flat_buffer buf, ConnEnv env) {
  auto conn =
      std::make_shared<H1Conn<TlsStream>>(std::move(s), std::move(buf), env.options.timeouts);
  co_await Serve(std::move(conn), std::move(env));
}

}  // namespace platform::http
