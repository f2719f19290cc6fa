/*
 * Runs one nghttp2 client session over an asio socket, from dialing to the end of its calls. Bytes
 * come in through ReadLoop and go out through Flush; the nghttp2 callbacks run inside those two
 * and just feed decoders, queue resets and leave flags or finished streams behind. AfterNghttp2
 * acts on what they left once nghttp2 has returned: it announces states, completes streams and
 * closes on a fault. Connect comes first, and Start is refused until the server's SETTINGS have
 * arrived. A stream sits in the open list from Start until its close moves it to the done list, to
 * be completed and deleted.
 */
#include "platform/rpc/h2_conn.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace platform::rpc {
namespace {

using tcp = asio::ip::tcp;
using generic = asio::generic::stream_protocol;

// Size of the single read buffer; a longer reply reaches its decoder over several reads.
constexpr size_t kReadBuffer = 64 << 10;
constexpr int32_t kStreamWindow = 8 << 20;       // a 4 MiB reply fits without waiting
constexpr int32_t kConnectionWindow = 32 << 20;  // several of them at once
// Open a new connection before the 2^31 stream ids of this one run out.
constexpr int32_t kLastStreamId = 0x7fffffff - 2000;

// Frees the callback table on each way out of Connected. The session keeps its own copy, so the
// table need not outlive that call.
struct Callbacks {
  nghttp2_session_callbacks* cb = nullptr;
  Callbacks() = default;
  ~Callbacks() {
    if (cb) nghttp2_session_callbacks_del(cb);
  }
};

}  // namespace

// Does not dial: shared_from_this needs a shared_ptr that already owns the object, so Connect is a
// separate call.
H2Conn::H2Conn(asio::any_io_executor ex, Address addr, ConnObserver* observer)
    : ex_(ex),
      addr_(std::move(addr)),
      observer_(observer),
      socket_(ex),
      resolver_(ex),
      connect_timer_(ex) {}

// The session goes first because it holds raw pointers to the streams. Streams left in either list
// are freed without telling their owners.
H2Conn::~H2Conn() {
  if (session_) nghttp2_session_del(session_);
  while (streams_) {
    Stream* s = streams_;
    Unlink(s);
    delete s;
  }
  for (Stream* s : done_) delete s;
}

// Draining and closed are never left through here, so a late SETTINGS cannot make a draining
// connection ready again. Close writes state_ itself and reports through OnClosed.
void H2Conn::SetState(State s) {
  if (state_ == s || state_ == State::kClosed || state_ == State::kDraining) return;
  state_ = s;
  if (!observer_) return;
  if (s == State::kReady) {
    observer_->OnReady(this);
  } else if (s == State::kDraining) {
    observer_->OnDraining(this);
  }
}

// The limit covers resolving, connecting and the wait for SETTINGS, since the timer is cancelled
// by readiness or Close and not by the socket connecting. Each handler holds a shared_ptr, so the
// connection outlives its pending operations.
void H2Conn::Connect(std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  connect_timer_.expires_after(limit);
  connect_timer_.async_wait([self](const boost::system::error_code& ec) {
    if (ec || self->state_ != State::kConnecting) return;
    // Cancelling makes the pending resolve or connect fail, which closes with this text.
    self->fault_text_ = "connection attempt timed out";
    // Whichever step is pending fails: the resolver, the connect, or the read that waits for
    // SETTINGS.
    self->resolver_.cancel();
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
  auto fail = [self](const boost::system::error_code& ec) {
    self->Close("connection error: desc = \"transport: Error while dialing: dial " +
                self->addr_.text + ": " +
                (self->fault_text_.empty() ? ec.message() : self->fault_text_) + "\"");
  };
  if (!addr_.unix_path.empty()) {
    asio::local::stream_protocol::endpoint ep(addr_.unix_path);
    socket_.async_connect(generic::endpoint(ep), [self, fail](const boost::system::error_code& ec) {
      if (ec) return fail(ec);
      self->Connected();
    });
    return;
  }
  resolver_.async_resolve(
      addr_.host, addr_.port, [self, fail](const boost::system::error_code& ec, auto results) {
        if (ec) return fail(ec);
        // Close may have run while the name was being resolved; dialing now would reopen a socket
        // nobody uses.
        if (self->state_ != State::kConnecting) return;
        std::vector<generic::endpoint> eps;
        for (const auto& r : results) eps.emplace_back(r.endpoint());
        // Tries the resolved endpoints in order until one accepts; the handler sees an error if
        // none does.
        asio::async_connect(self->socket_, eps,
                            [self, fail](const boost::system::error_code& ec, const auto&) {
                              if (ec) return fail(ec);
                              self->Connected();
                            });
      });
}

// Builds the session and queues the opening frames, but leaves the state at connecting:
// AfterNghttp2 moves it to ready when the server's SETTINGS have been read.
void H2Conn::Connected() {
  if (state_ != State::kConnecting) return;
  boost::system::error_code ignored;
  // A Unix socket has no Nagle delay to turn off. A failure here costs latency, not correctness,
  // so it is ignored.
  if (addr_.unix_path.empty()) socket_.set_option(tcp::no_delay(true), ignored);
  Callbacks c;
  nghttp2_session_callbacks_new(&c.cb);
  nghttp2_session_callbacks_set_on_header_callback(c.cb, &H2Conn::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c.cb, &H2Conn::OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(c.cb, &H2Conn::OnFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(c.cb, &H2Conn::OnFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(c.cb, &H2Conn::OnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // A server that sends endless CONTINUATION frames or SETTINGS is cut off by nghttp2.
  nghttp2_option_set_max_continuations(opt, 8);
  // Unary calls need no priority tree: closed streams are dropped at once.
  nghttp2_option_set_no_closed_streams(opt, 1);
  int rv = nghttp2_session_client_new2(&session_, c.cb, this, opt);
  nghttp2_option_del(opt);
  if (rv != 0)
    return Close("connection error: desc = \"nghttp2: " + std::string(nghttp2_strerror(rv)) + "\"");
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, ReplyDecoder::kMaxHeaderBytes},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Stream 0 stands for the whole connection, whose window SETTINGS cannot change; it has to be
  // raised by this separate call.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  in_.resize(kReadBuffer);
  Flush();  // the client preface and our SETTINGS
  ReadLoop();
}

// Keeps one read outstanding, so in_ is not overwritten while nghttp2 parses it. The loop ends
// when the connection closes.
void H2Conn::ReadLoop() {
  auto self = shared_from_this();
  socket_.async_read_some(asio::buffer(in_), [self](const boost::system::error_code& ec, size_t n) {
    // Close has deleted the session by then, so a read that completes late must not reach nghttp2.
    if (self->state_ == State::kClosed) return;
    if (ec) {
      // A text set earlier, such as the connect timeout's, tells more than the aborted read it
      // caused.
      if (!self->fault_text_.empty()) return self->Close(self->fault_text_);
      self->Close(ec == asio::error::eof ? "error reading from server: EOF"
                                         : "error reading from server: " + ec.message());
      return;
    }
    self->in_nghttp2_ = true;
    ssize_t rv = nghttp2_session_mem_recv(self->session_, self->in_.data(), n);
    self->in_nghttp2_ = false;
    if (rv < 0) {
      self->fault_ = true;
      self->fault_text_ = std::string("connection error: ") + nghttp2_strerror(rv);
    }
    // Flush goes before AfterNghttp2 because it may itself find a fault or finish streams, and
    // AfterNghttp2 then handles them in the same pass.
    self->Flush();
    self->AfterNghttp2();
    if (self->state_ != State::kClosed) self->ReadLoop();
  });
}

// Gathers all that nghttp2 has to send into one buffer and writes it. While a write is in flight
// this returns at once, as out_ must stay unchanged until it completes; the completion calls Flush
// again for whatever was queued meanwhile. Faults are recorded here and acted on in AfterNghttp2.
void H2Conn::Flush() {
  if (writing_ || in_nghttp2_ || !session_ || state_ == State::kClosed) return;
  out_.clear();
  for (;;) {
    const uint8_t* data = nullptr;
    // Sending runs callbacks too: OnFrameSend, and OnStreamClose when a reset goes out.
    in_nghttp2_ = true;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    in_nghttp2_ = false;
    if (n < 0) {
      fault_ = true;
      fault_text_ = std::string("connection error: ") + nghttp2_strerror(static_cast<int>(n));
      break;
    }
    if (n == 0) break;
    // The bytes nghttp2 hands out are valid until its next send call, hence the copy.
    out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (out_.empty()) {
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      fault_ = true;  // both sides said GOAWAY and nothing is left: done
      if (fault_text_.empty()) fault_text_ = "connection closed";
    }
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  asio::async_write(socket_, asio::buffer(out_),
                    [self](const boost::system::error_code& ec, size_t) {
                      self->writing_ = false;
                      if (self->state_ == State::kClosed) return;
                      if (ec) return self->Close("error writing to server: " + ec.message());
                      self->Flush();
                      self->AfterNghttp2();
                    });
}

// Runs observer and owner code, which may call back into Start, Abandon or Close, so the state is
// checked again after each round of calls.
void H2Conn::AfterNghttp2() {
  if (in_nghttp2_) return;         // the outer call finishes the work
  auto self = shared_from_this();  // completions may drop the pool's reference
  // What the frames said, told to the pool now that nghttp2 is not running.
  if (saw_settings_ && state_ == State::kConnecting) {
    saw_settings_ = false;
    ever_ready_ = true;
    connect_timer_.cancel();
    SetState(State::kReady);
    Flush();
  }
  if (saw_goaway_ && state_ != State::kClosed) {
    // Draining stops new calls while open streams run to their end.
    saw_goaway_ = false;
    SetState(State::kDraining);
  }
  if (!done_.empty()) {
    std::vector<Stream*> done;
    // Completions can re-enter and add to done_; swapping it out keeps this loop's list fixed and
    // hands each stream over once.
    done.swap(done_);
    for (Stream* s : done) {
      // An abandoned stream has no owner and is just freed.
      if (s->owner) s->owner->OnStreamDone(s->result, s->decoder.message());
      delete s;
    }
    // Told once per batch, after the deletes, so the observer can use the freed slots.
    if (state_ != State::kClosed && observer_) observer_->OnStreamFreed(this);
  }
  if (state_ == State::kClosed) return;
  // Comes after the completions, so streams that had already finished keep their own results.
  if (fault_) return Close(fault_text_.empty() ? "connection error" : fault_text_);
  // A write still in flight delays the close; its completion comes back here and closes then.
  if (state_ == State::kDraining && active_ == 0 && !writing_) Close("connection drained");
}

// Ends the connection from any state. The state is set first, so calls that come back in from the
// observer or the owners find it closed and return.
void H2Conn::Close(const std::string& why) {
  if (state_ == State::kClosed) return;
  auto self = shared_from_this();
  state_ = State::kClosed;
  connect_timer_.cancel();
  resolver_.cancel();
  boost::system::error_code ignored;
  socket_.close(ignored);
  if (session_) {
    nghttp2_session_del(session_);
    session_ = nullptr;
  }
  // Every stream still open fails now, with the connection's reason.
  Status unavailable = RpcError(kUnavailable, why);
  while (streams_) {
    Stream* s = streams_;
    Unlink(s);
    s->result = unavailable;
    done_.push_back(s);
  }
  std::vector<Stream*> done;
  // Streams that nghttp2 had finished but nobody had been told about go out here too, with the
  // result they already had.
  done.swap(done_);
  // The observer hears first, so an owner that retries from OnStreamDone does so after the
  // observer has learned of the loss.
  if (observer_) observer_->OnClosed(this, why, ever_ready_);
  for (Stream* s : done) {
    if (s->owner) s->owner->OnStreamDone(s->result, s->decoder.message());
    delete s;
  }
}

// Cuts the links to the observer and the owners before closing, so that Close frees the streams
// without calling anyone.
void H2Conn::Discard() {
  observer_ = nullptr;
  for (Stream* s = streams_; s; s = s->next) s->owner = nullptr;
  for (Stream* s : done_) s->owner = nullptr;
  if (state_ != State::kClosed) Close("client shut down");
}

bool H2Conn::CanStart() const {
  if (state_ != State::kReady) return false;
  if (!nghttp2_session_check_request_allowed(session_)) return false;
  // Client stream ids are odd and grow by 2; the last one used is 2147481647, and the next,
  // 2147481649, is refused.
  if (nghttp2_session_get_next_stream_id(session_) > static_cast<uint32_t>(kLastStreamId))
    return false;
  uint32_t max =
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  // active_ counts from Start, before HEADERS go out, so queued requests take slots as well. With
  // a limit of 100, the call at 99 active is accepted and the one at 100 is not.
  return active_ < max;
}

// On an error the stream is freed with the unique_ptr and its owner gets no OnStreamDone; the
// returned status is the whole report.
Status H2Conn::Start(std::unique_ptr<Stream> s, const nghttp2_nv* headers, size_t n) {
  if (!CanStart()) return RpcError(kUnavailable, "connection not ready");
  nghttp2_data_provider body;
  // A raw pointer, read later by ReadBody: the stream has to stay at this address until nghttp2
  // closes it.
  body.source.ptr = s.get();
  body.read_callback = &H2Conn::ReadBody;
  int32_t id = nghttp2_submit_request(session_, nullptr, headers, n, &body, s.get());
  if (id < 0) {
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) SetState(State::kDraining);
    return RpcError(kUnavailable, std::string("nghttp2: ") + nghttp2_strerror(id));
  }
  // The open list owns the stream from here on.
  Stream* p = s.release();
  p->id = id;
  p->next = streams_;
  if (streams_) streams_->prev = p;
  streams_ = p;
  ++active_;
  if (nghttp2_session_get_next_stream_id(session_) > static_cast<uint32_t>(kLastStreamId)) {
    SetState(State::kDraining);  // the pool opens a fresh connection for later calls
  }
  // If a write is in flight the request waits for it and leaves with whatever else has been
  // queued.
  Flush();
  return {};
}

// The owner is cut off first, so no completion reaches it. The stream may be deleted before this
// returns, so the caller must not use the pointer afterwards.
void H2Conn::Abandon(Stream* s) {
  s->owner = nullptr;
  if (state_ == State::kClosed || !session_) return;
  if (!s->opened) {
    s->reset_wanted = true;  // reset as soon as its HEADERS are out
    return;
  }
  // Sending the reset closes the stream: Flush runs OnStreamClose, which moves it to done_, and
  // AfterNghttp2 frees it.
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
  Flush();
  AfterNghttp2();
}

// Call once per linked stream: active_ is unsigned and a second call would wrap it.
void H2Conn::Unlink(Stream* s) {
  if (s->prev) s->prev->next = s->next;
  if (s->next) s->next->prev = s->prev;
  if (streams_ == s) streams_ = s->next;
  s->prev = s->next = nullptr;
  --active_;
}

// Hands nghttp2 the next piece of the request frame. For 20000 bytes and a len of 16384 it gives
// 16384, then 3616 with EOF, which ends the request side of the stream.
ssize_t H2Conn::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                         nghttp2_data_source* src, void*) {
  auto* s = static_cast<Stream*>(src->ptr);
  size_t n = std::min(len, s->frame.size() - s->sent);
  std::memcpy(buf, s->frame.data() + s->sent, n);
  s->sent += n;
  if (s->sent == s->frame.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int H2Conn::OnHeader(nghttp2_session* session, const nghttp2_frame* f, const uint8_t* name,
                     size_t nlen, const uint8_t* value, size_t vlen, uint8_t, void*) {
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, f->hd.stream_id));
  if (!s) return 0;
  // The first header block has another category, so a reply made of trailers alone is passed on as
  // kResponse.
  ReplyDecoder::Block block = f->headers.cat == NGHTTP2_HCAT_HEADERS
                                  ? ReplyDecoder::Block::kTrailers
                                  : ReplyDecoder::Block::kResponse;
  bool ok = s->decoder.OnHeader(block, {reinterpret_cast<const char*>(name), nlen},
                                {reinterpret_cast<const char*>(value), vlen});
  // The stream is reset; its close reports the decoder's reason.
  return ok ? 0 : NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

int H2Conn::OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                   void*) {
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  if (!s) return 0;
  if (!s->decoder.OnData({reinterpret_cast<const char*>(data), len})) {
    // Resets this stream and returns 0, so the other calls on the connection go on. OnStreamClose
    // later takes the reason from the decoder.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  return 0;
}

int H2Conn::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* f, void* self) {
  auto* c = static_cast<H2Conn*>(self);
  switch (f->hd.type) {
    case NGHTTP2_SETTINGS:
      // An ACK merely answers our own SETTINGS; readiness needs the server's.
      if (!(f->hd.flags & NGHTTP2_FLAG_ACK)) c->saw_settings_ = true;
      break;
    case NGHTTP2_GOAWAY:
      // Streams past the last id are refused by nghttp2 (Unavailable); the rest finish.
      c->saw_goaway_ = true;
      break;
    default:
      break;
  }
  return 0;
}

int H2Conn::OnFrameSend(nghttp2_session* session, const nghttp2_frame* f, void*) {
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, f->hd.stream_id));
  if (!s) return 0;
  // From now on Abandon may reset the stream directly; a reset for a stream the server has not
  // seen opened would be a protocol error.
  s->opened = true;
  if (s->reset_wanted) {
    // Queued from inside the send call, so the running loop in Flush picks it up.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
  }
  return 0;
}

int H2Conn::OnStreamClose(nghttp2_session* session, int32_t id, uint32_t error, void* self) {
  auto* c = static_cast<H2Conn*>(self);
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  if (!s) return 0;
  // The stream is deleted soon after, so nghttp2 must not hand out its pointer again.
  nghttp2_session_set_stream_user_data(session, id, nullptr);
  c->Unlink(s);
  s->result = s->decoder.Finish(error);
  // The first fault keeps its text. Closing waits for AfterNghttp2, because the session cannot be
  // deleted from its own callback.
  if (s->decoder.protocol_fault() && !c->fault_) {
    c->fault_ = true;
    c->fault_text_ = "connection dropped after a malformed reply";
  }
  c->done_.push_back(s);
  return 0;
}

std::shared_ptr<Conn> NewH2Conn(const asio::any_io_executor& ex, const Address& addr,
                                ConnObserver* observer) {
  return std::make_shared<H2Conn>(ex, addr, observer);
}

}  // namespace platform::rpc
