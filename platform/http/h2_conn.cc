// HTTP/2 connections: many requests at once, one stream each, every stream served through
// the same dispatch, layers and handlers as an HTTP/1.1 request. The session (h2_session.h)
// speaks the protocol; this owns the socket, runs a handler per stream, feeds the handlers
// their bodies and ends what waits too long.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>

#include "platform/http/body.h"
#include "platform/http/connection.h"
#include "platform/http/h2_session.h"
#include "platform/http/sweep.h"

namespace platform::http {

// A handler waiting for its stream's body: woken by cancelling the timer, which never
// expires by itself; the sweep ends the wait when the client takes too long.
struct H2Reader {
  explicit H2Reader(const asio::any_io_executor& ex)
      : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  std::chrono::steady_clock::time_point due;
  bool timed_out = false;
};

namespace {

using Clock = std::chrono::steady_clock;
// What the connection reads and writes: the socket itself in clear (Beast's stream adds
// its timeout bookkeeping to every operation; the sweep does that job here), the TLS
// stream otherwise.
asio::ip::tcp::socket& Io(beast::tcp_stream& s) { return s.socket(); }
TlsStream& Io(TlsStream& s) { return s; }
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// One TLS record's worth: a connection reads often rather than holding much.
constexpr size_t kReadBuffer = 16 << 10;
// A connection keeps at most this much output buffer between writes.
constexpr size_t kKeptOutput = 64 << 10;
// How long a draining connection waits for the answer to its shutdown notice before it
// sends the final GOAWAY.
constexpr auto kNoticeWait = std::chrono::seconds(1);

template <class Stream>
class H2Conn final : public ConnBase, public H2Session::Owner, public Sweep::Member {
 public:
  H2Conn(Stream s, ConnEnv env)
      : ConnBase(s.get_executor()),
        stream_(std::move(s)),
        env_(std::move(env)),
        session_(*this, limits_),
        deadlines_(DeadlineQueue::For(executor)),
        sweep_(Sweep::For(executor)) {}
  ~H2Conn() override { sweep_.Remove(this); }

  asio::awaitable<void> Run(std::string first) {
    auto self = std::static_pointer_cast<H2Conn>(shared_from_this());
    env_.table->Add(self);
    sweep_.Add(this);
    started_ = idle_since_ = Clock::now();
    if (env_.table->draining) Drain();
    Flush();  // our SETTINGS
    if (!first.empty()) Receive(first);
    auto buf = std::make_unique<char[]>(kReadBuffer);
    while (!closed_) {
      auto [ec, n] =
          co_await Io(stream_).async_read_some(asio::buffer(buf.get(), kReadBuffer), kUseTuple);
      if (ec) break;
      Receive(std::string_view(buf.get(), n));
    }
    // The client has gone (or the connection ended): whatever still runs has lost it.
    Close(/*client_left=*/true);
  }

  void Drain() override {
    if (closed_ || draining_) return;
    draining_ = true;
    drain_started_ = Clock::now();
    session_.ShutdownNotice();
    Flush();
  }

  void Cut() override { Close(/*client_left=*/false); }

  // A request head is complete: it gets a handler, unless the connection runs as many as
  // it may already (streams reset while their handler still runs free their stream, not
  // their handler); then it waits for one.
  void OnRequest(H2Stream& s) override {
    if (closed_) return;
    active_ = true;
    if (running_ < limits_.max_streams) return StartHandler(s);
    waiting_.push_back(s.id);
    // More requests waiting than a client could have open: it opens streams and resets
    // them faster than their handlers can end.
    if (waiting_.size() > limits_.max_streams) {
      Abandon("too many requests waiting for a handler");
      session_.Terminate(NGHTTP2_ENHANCE_YOUR_CALM);
    }
  }

  void OnInput(H2Stream& s) override {
    if (s.reader) s.reader->wake.cancel();
    // A stream reset by the client before its reply: the request's client has gone. The
    // cancelling may end the request at once, and with it the exchange: held while it runs.
    if (s.closed && !s.reply_done && s.exchange) {
      auto keep = s.exchange->shared_from_this();
      ClientLeft(*keep);
    }
  }

  void OnSweep(Clock::time_point now) override {
    if (closed_) return;
    const Timeouts& t = env_.options.timeouts;
    // A reply the socket does not take.
    if (writing_ && now - write_started_ > t.send) return Close(true);
    // The preface, or a header block, that does not come; or nothing at all.
    // Idle: no stream and no handler since the last tick that saw one (frames that do no
    // work, a PING now and then, do not keep a connection).
    if (active_ || session_.streams() > 0 || running_ > 0) idle_since_ = now;
    active_ = false;
    if ((!session_.preface_done() && now - started_ > t.read) ||
        (session_.header_block_open() && now - session_.header_block_since() > t.read) ||
        now - idle_since_ > t.idle) {
      session_.GoAway();
      Flush();
      // The GOAWAY may not get out; the connection ends either way.
      return Close(true);
    }
    if (draining_ && now - drain_started_ > kNoticeWait) session_.GoAway();
    session_.ForEachStream([&](H2Stream& s) {
      // The client sends no more of a body the handler waits for.
      if (s.reader && now > s.reader->due) {
        s.reader->timed_out = true;
        s.reader->wake.cancel();
      }
      // The client gives a reply no window to go out in.
      if (s.answered && !s.reply_done && !s.closed && !s.reset_sent &&
          now - s.reply_progress_at > t.send) {
        log::Error("write response failed, error: " + env_.peer + " gave stream " +
                   std::to_string(s.id) + " no room for its reply");
        session_.Reset(s, NGHTTP2_CANCEL);
      }
    });
    Flush();
  }

 private:
  void Receive(std::string_view bytes) {
    receiving_ = true;
    Status st = session_.Receive(bytes);
    receiving_ = false;
    if (!st) {
      Abandon(st.error().message);
      // A client that reads nothing gets nothing more.
      if (session_.flooded()) return Close(true);
    }
    if (draining_ && session_.notice_acked()) session_.GoAway();
    Flush();
  }

  // Writes what the session has to send: one write at a time, everything ready gathered
  // into it. Closes once both sides are done.
  void Flush() {
    if (flushing_) {
      flush_again_ = true;
      return;
    }
    if (writing_ || receiving_ || closed_) return;
    flushing_ = true;
    out_.clear();
    do {
      flush_again_ = false;
      session_.Produce(out_);
    } while (flush_again_);
    flushing_ = false;
    if (out_.empty()) {
      if (session_.Finished()) Close(true);
      return;
    }
    writing_ = true;
    write_started_ = Clock::now();
    auto self = shared_from_this();
    asio::async_write(Io(stream_), asio::buffer(out_), [this, self](beast::error_code ec, size_t) {
      writing_ = false;
      if (ec) {
        LostReplies(ec.message());
        return Close(true);
      }
      // A burst of large replies does not keep its buffer for the connection's life.
      if (out_.capacity() > kKeptOutput) std::string().swap(out_);
      Flush();
    });
  }

  // Ends the connection: the socket closes, and the requests still running are cancelled,
  // as left by their client when it went away.
  void Close(bool client_left) {
    if (closed_) return;
    closed_ = true;
    sweep_.Remove(this);
    beast::error_code ec;
    Lowest(stream_).socket().close(ec);
    std::vector<std::shared_ptr<Exchange>> running;
    session_.ForEachStream([&](H2Stream& s) {
      if (s.reader) s.reader->wake.cancel();
      if (s.exchange) running.push_back(s.exchange->shared_from_this());
    });
    for (auto& ex : running) {
      if (client_left) {
        ClientLeft(*ex);
      } else {
        ex->ctx->Cancel();
      }
    }
    env_.table->Remove(this);
  }

  // Replies that were on their way when the connection failed.
  void LostReplies(const std::string& why) {
    int lost = 0;
    session_.ForEachStream([&](H2Stream& s) { lost += s.answered && !s.reply_done; });
    if (lost > 0) {
      log::Error("write response failed, error: " + why + " (" + std::to_string(lost) +
                 " replies to " + env_.peer + ")");
    }
  }

  void Abandon(const std::string& why) {
    log::Info("http2: connection of " + env_.peer + " ended: " + why);
  }

  void StartHandler(H2Stream& s) {
    session_.Hold(s);
    ++running_;
    auto self = std::static_pointer_cast<H2Conn>(shared_from_this());
    asio::co_spawn(executor, ServeStream(std::move(self), &s), asio::detached);
  }

  void StartWaiting() {
    while (running_ < limits_.max_streams && !waiting_.empty() && !closed_) {
      H2Stream* s = session_.Find(waiting_.front());
      waiting_.pop_front();
      if (s && !s->closed) StartHandler(*s);
    }
  }

  // One request, from its head to its reply. `s` is held until the end.
  asio::awaitable<void> ServeStream(std::shared_ptr<H2Conn> self, H2Stream* s) {
    auto ex = std::make_shared<Exchange>();
    env_.table->in_flight->fetch_add(1, std::memory_order_acq_rel);
    ex->in_flight = env_.table->in_flight;
    ex->peer = env_.peer;
    ex->deadlines = &deadlines_;
    ex->req = std::move(s->req);
    s->exchange = ex.get();
    Exchange* e = ex.get();
    ex->client_gone = [this, s] { return closed_ || (s->closed && !s->reply_done); };
    ex->read_body = [this, s, e](const BodyPlan& plan) { return ReadBody(*s, *e, plan); };
    if (closed_) ClientLeft(*ex);
    std::optional<Response> res;
    try {
      res = co_await env_.dispatcher->Dispatch(ex);
    } catch (const std::exception& fault) {
      // A fault of one request ends that stream only.
      log::Error("http2: stream " + std::to_string(s->id) + " of " + env_.peer +
                 " ended on a fault: " + fault.what());
    }
    if (res) {
      session_.Respond(*s, *res);
    } else {
      session_.Reset(*s, NGHTTP2_INTERNAL_ERROR);
    }
    s->exchange = nullptr;
    session_.Release(*s);
    --running_;
    active_ = true;
    StartWaiting();
    Flush();
  }

  // Reads the stream's body by `plan` as its DATA frames come (see Exchange::read_body):
  // the window goes back to the client as bytes are taken, "100 Continue" goes out when a
  // client that waits for it is first asked, and a client that stalls, resets the stream
  // or leaves ends the read.
  asio::awaitable<Status> ReadBody(H2Stream& s, Exchange& ex, BodyPlan plan) {
    if (ex.body_read) co_return Status{};
    // A declared length past the limit is refused before any of the body is read.
    long long declared = DeclaredLength(ex.req);
    if (declared > 0 && static_cast<uint64_t>(declared) > plan.limit) {
      co_return HttpError(413, "body limit exceeded");
    }
    std::string& body = ex.req.body();
    // What is declared is reserved up to what the stream's window lets come at once: a
    // hundred streams declaring large bodies must not reserve a hundred of them.
    if (declared > 0) {
      body.reserve(
          static_cast<size_t>(std::min<uint64_t>({static_cast<uint64_t>(declared), plan.hold,
                                                  static_cast<uint64_t>(limits_.stream_window)})));
    }
    uint64_t size = 0;
    Status result;
    std::optional<H2Reader> reader;
    bool asked = false;
    for (;;) {
      if (!s.input.empty()) {
        std::string_view in = s.input;
        if (in.size() > plan.limit - size) {
          result = HttpError(413, "body limit exceeded");
          break;
        }
        size_t keep =
            body.size() >= plan.hold
                ? 0
                : static_cast<size_t>(std::min<uint64_t>(in.size(), plan.hold - body.size()));
        body.append(in.data(), keep);
        if (plan.tap) plan.tap(in);
        size += in.size();
        session_.Consume(s, in.size());
        s.input.clear();
        Flush();  // the window, back to the client
      }
      if (s.input_ended) break;
      if (closed_ || s.closed) {
        result = HttpError(400, "the client reset the stream");
        break;
      }
      if (ex.ctx->cancelled()) {
        result = HttpError(400, "the request was cancelled");
        break;
      }
      // A client that waits for the go-ahead gets it now that the body is wanted, unless
      // it has sent some of the body already.
      if (!asked && size == 0 && ExpectsContinue(ex.req)) {
        session_.Continue(s);
        Flush();
      }
      asked = true;
      if (!reader) reader.emplace(executor);
      reader->due = Clock::now() + env_.options.timeouts.read;
      s.reader = &*reader;
      ex.body_pending = true;
      // The wait ends when the request's context does (its deadline, a drain).
      ex.ctx->OnCancel([r = &*reader] { r->wake.cancel(); });
      if (!ex.ctx->cancelled()) co_await reader->wake.async_wait(kUseTuple);
      ex.ctx->ClearOnCancel();
      ex.body_pending = false;
      s.reader = nullptr;
      if (reader->timed_out) {
        result = HttpError(400, "the client sent no more of the body");
        break;
      }
    }
    ex.body_size = size;
    if (!result) co_return result;
    ex.body_read = true;
    co_return Status{};
  }

  Stream stream_;
  ConnEnv env_;
  H2Limits limits_;
  H2Session session_;
  DeadlineQueue& deadlines_;
  Sweep& sweep_;
  std::string out_;
  bool writing_ = false;
  bool receiving_ = false;
  bool flushing_ = false;
  bool flush_again_ = false;
  bool closed_ = false;
  bool draining_ = false;
  bool active_ = false;  // a stream began or ended since the sweep last looked
  Clock::time_point started_, idle_since_, write_started_, drain_started_;
  size_t running_ = 0;           // handlers whose coroutine has not ended
  std::deque<int32_t> waiting_;  // requests waiting for a handler
};

}  // namespace

asio::awaitable<void> ServeHttp2(beast::tcp_stream s, std::string first, ConnEnv env) {
  auto conn = std::make_shared<H2Conn<beast::tcp_stream>>(std::move(s), std::move(env));
  co_await conn->Run(std::move(first));
}

asio::awaitable<void> ServeHttp2(TlsStream s, std::string first, ConnEnv env) {
  auto conn = std::make_shared<H2Conn<TlsStream>>(std::move(s), std::move(env));
  co_await conn->Run(std::move(first));
}

}  // namespace platform::http
