#include "platform/http/h2_session.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstring>
#include <new>

namespace platform::http {
namespace {

// A field costs its name, its value and what HTTP/1.1 puts around them, so that a head
// passes the bound on both protocols alike.
constexpr size_t kFieldOverhead = 4;
// The PING that follows the shutdown notice; its answer says the notice has arrived.
constexpr uint8_t kNoticePing[8] = {'d', 'r', 'a', 'i', 'n', 0, 0, 0};

std::string RefusalText(int status, std::string_view why) {
  return std::to_string(status) + " " +
         std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))) + ": " +
         std::string(why);
}

void Refuse(H2Stream& s, int status, std::string_view why) {
  s.refusal = status;
  s.refusal_text = RefusalText(status, why);
  // Nothing of a refused head is kept.
  s.req = Request();
  std::string().swap(s.cookie);
}

// Fields that belong to one HTTP/1.1 connection and have no meaning on a stream.
bool ConnectionSpecific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade";
}

nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

bool TokenBucket::Take(Clock::time_point now) {
  if (last_ != Clock::time_point{}) {
    tokens_ =
        std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
  }
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

void TokenBucket::Give() { tokens_ = std::min(burst_, tokens_ + 1); }

H2Session::H2Session(Owner& owner, H2Limits limits)
    : owner_(owner),
      limits_(limits),
      resets_(limits.reset_burst, limits.reset_rate),
      idle_frames_(limits.idle_frame_burst, limits.idle_frame_rate) {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return;
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, &H2Session::OnBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Session::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &H2Session::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Session::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Session::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Session::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, &H2Session::OnFrameSend);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) == 0) {
    // The window goes back to the client as the handler reads the body, not as the bytes
    // arrive: what a client can make the server hold is its windows.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // No priority tree: a closed stream goes at once.
    nghttp2_option_set_no_closed_streams(opt, 1);
    // nghttp2's own bounds, stated: a header block split into more CONTINUATION frames,
    // or more PING and SETTINGS acknowledgements unread by the client, end the connection.
    nghttp2_option_set_max_continuations(opt, 8);
    nghttp2_option_set_max_outbound_ack(opt, 1000);
    if (nghttp2_session_server_new2(&session_, cb, this, opt) != 0) session_ = nullptr;
    nghttp2_option_del(opt);
  }
  nghttp2_session_callbacks_del(cb);
  if (!session_) return;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(limits_.stream_window)},
      // Advertised; enforced by us while decoding, since nghttp2 does not.
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(limits_.max_target + limits_.max_fields)},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, limits_.connection_window);
}

H2Session::~H2Session() {
  if (session_) nghttp2_session_del(session_);
}

Status H2Session::Receive(std::string_view bytes) {
  if (!session_ || fatal_) return Err("http2: the session has ended");
  now_ = Clock::now();
  busy_ = true;
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                        bytes.size());
  busy_ = false;
  if (over_budget_) heads_.clear();
  // A budget used up stops the input where it was; the session can still say GOAWAY.
  if (rv < 0 && !(rv == NGHTTP2_ERR_CALLBACK_FAILURE && over_budget_)) {
    fatal_ = true;
    flooded_ = rv == NGHTTP2_ERR_FLOODED;
    return Err(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
  }
  if (rv >= 0) AfterNghttp2();
  if (over_budget_) {
    Terminate(NGHTTP2_ENHANCE_YOUR_CALM);
    return Err("http2: too many streams reset or refused, or frames doing no work");
  }
  return {};
}

void H2Session::Produce(std::string& out) {
  if (!session_ || fatal_ || busy_) return;
  now_ = Clock::now();
  for (;;) {
    size_t before = out.size();
    busy_ = true;
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) fatal_ = true;
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    busy_ = false;
    if (fatal_) return;
    // Sending closes streams (a reply's end after the request's), and a reply's end may
    // call for a reset: their frames go out in the same turn.
    AfterNghttp2();
    if (over_budget_) Terminate(NGHTTP2_ENHANCE_YOUR_CALM);
    if (out.size() == before || !nghttp2_session_want_write(session_)) break;
  }
}

bool H2Session::Finished() const {
  return !session_ || fatal_ ||
         (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_));
}

H2Stream* H2Session::Find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void H2Session::Release(H2Stream& s) {
  s.held = false;
  s.exchange = nullptr;
  s.reader = nullptr;
  if (s.closed) {
    // Its close was told already (or it is in the list to be): it goes now, or there.
    if (s.close_told_) streams_.erase(s.id);
    return;
  }
  s.discard_ = true;
  if (s.unconsumed > 0 && session_) {
    nghttp2_session_consume(session_, s.id, s.unconsumed);
    s.unconsumed = 0;
  }
  std::string().swap(s.input);
}

void H2Session::Respond(H2Stream& s, Response& res) {
  if (!session_ || s.closed || s.answered) return;
  s.answered = true;
  s.reply_progress_at = Clock::now();
  res.prepare_payload();
  // HTTP/2 field names are lower case; the values stay as they are.
  char status[4] = {static_cast<char>('0' + res.result_int() / 100 % 10),
                    static_cast<char>('0' + res.result_int() / 10 % 10),
                    static_cast<char>('0' + res.result_int() % 10), 0};
  size_t name_bytes = 0;
  for (const auto& f : res) name_bytes += f.name_string().size();
  // Room for the names of most replies without an allocation; reserved, so that the
  // views into it stay valid.
  boost::container::small_vector<char, 256> names;
  names.reserve(name_bytes);
  boost::container::small_vector<nghttp2_nv, 8> nv;
  nv.push_back(Nv(":status", std::string_view(status, 3)));
  for (const auto& f : res) {
    size_t at = names.size();
    for (char c : f.name_string()) names.push_back(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string_view name(names.data() + at, names.size() - at);
    if (ConnectionSpecific(name)) continue;
    nv.push_back(Nv(name, f.value()));
  }
  s.reply_body = std::move(res.body());
  if (s.head_method) s.reply_body.clear();
  nghttp2_data_provider body;
  body.source.ptr = &s;
  body.read_callback = &H2Session::ReadReply;
  nghttp2_submit_response(session_, s.id, nv.data(), nv.size(),
                          s.reply_body.empty() ? nullptr : &body);
}

void H2Session::Continue(H2Stream& s) {
  if (!session_ || s.closed || s.answered) return;
  nghttp2_nv nv = Nv(":status", "100");
  nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.id, nullptr, &nv, 1, nullptr);
}

void H2Session::Consume(H2Stream& s, size_t n) {
  n = std::min<uint64_t>(n, s.unconsumed);
  if (!session_ || n == 0) return;
  s.unconsumed -= n;
  nghttp2_session_consume(session_, s.id, n);
}

void H2Session::Reset(H2Stream& s, uint32_t code) {
  if (!session_ || s.closed || s.reset_sent) return;
  s.reset_sent = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
}

void H2Session::ShutdownNotice() {
  if (!session_ || notice_sent_) return;
  notice_sent_ = true;
  nghttp2_submit_shutdown_notice(session_);
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kNoticePing);
}

void H2Session::GoAway() {
  if (!session_ || goaway_sent_) return;
  goaway_sent_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

void H2Session::Terminate(uint32_t code) {
  if (!session_) return;
  goaway_sent_ = terminated_ = true;
  nghttp2_session_terminate_session(session_, code);
}

bool H2Session::IdleFrame() {
  if (!idle_frames_.Take(now_)) over_budget_ = true;
  return !over_budget_;
}

void H2Session::QueueInput(H2Stream& s) {
  if (s.queued_input_) return;
  s.queued_input_ = true;
  inputs_.push_back(&s);
}

void H2Session::HeadDone(H2Stream& s) {
  s.field_bytes = 0;  // trailer fields get a budget of their own
  if (s.refusal) return;
  std::string_view target = s.req.target();
  // The origin form (or "*"): a target without its leading slash is malformed.
  if (target.empty() || (target.front() != '/' && target != "*")) {
    return Refuse(s, 400, "bad target");
  }
  if (!s.cookie.empty()) {
    s.req.insert(bhttp::field::cookie, "cookie", s.cookie);
    std::string().swap(s.cookie);
  }
  s.head_method = s.req.method() == bhttp::verb::head;
}

// Every callback runs inside nghttp2, called from C: nothing may throw out of it.

int H2Session::OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* self) {
  auto* me = static_cast<H2Session*>(self);
  // A header block is open from its HEADERS to the frame that ends it, whether nghttp2
  // takes the block or ignores it.
  bool ends_block = hd->flags & NGHTTP2_FLAG_END_HEADERS;
  if (hd->type == NGHTTP2_HEADERS && !ends_block) {
    me->header_block_open_ = true;
    me->header_block_since_ = me->now_;
  } else if (hd->type != NGHTTP2_CONTINUATION || ends_block) {
    me->header_block_open_ = false;
  }
  // Counted as their headers arrive, whatever nghttp2 then makes of them; past the budget
  // nothing more of the input is looked at.
  bool within = true;
  switch (hd->type) {
    case NGHTTP2_DATA:
      if (hd->length == 0 && !(hd->flags & NGHTTP2_FLAG_END_STREAM)) within = me->IdleFrame();
      break;
    case NGHTTP2_SETTINGS:
    case NGHTTP2_PING:
      if (!(hd->flags & NGHTTP2_FLAG_ACK)) within = me->IdleFrame();
      break;
    case NGHTTP2_PRIORITY:
    case NGHTTP2_WINDOW_UPDATE:
      within = me->IdleFrame();
      break;
    default:
      break;
  }
  return within ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

int H2Session::OnBeginHeaders(nghttp2_session* ng, const nghttp2_frame* f, void* self) {
  auto* me = static_cast<H2Session*>(self);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  if (f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  try {
    auto s = std::make_unique<H2Stream>();
    s->id = f->hd.stream_id;
    s->req.version(20);
    nghttp2_session_set_stream_user_data(ng, s->id, s.get());
    me->streams_[s->id] = std::move(s);
  } catch (const std::bad_alloc&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Session::OnHeader(nghttp2_session* ng, const nghttp2_frame* f, const uint8_t* name,
                        size_t nlen, const uint8_t* value, size_t vlen, uint8_t, void* self) {
  auto* me = static_cast<H2Session*>(self);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(ng, f->hd.stream_id));
  if (!s) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), nlen);
  std::string_view v(reinterpret_cast<const char*>(value), vlen);
  const H2Limits& lim = me->limits_;
  if (f->headers.cat != NGHTTP2_HCAT_REQUEST) {
    // Trailer fields: counted and dropped; too many reset the stream.
    s->field_bytes += n.size() + v.size() + kFieldOverhead;
    return s->field_bytes > lim.max_fields ? NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE : 0;
  }
  try {
    Request& req = s->req;
    if (!n.empty() && n.front() == ':') {
      if (s->refusal) return 0;
      if (n == ":method") {
        bhttp::verb verb = bhttp::string_to_verb(v);
        verb == bhttp::verb::unknown ? req.method_string(v) : req.method(verb);
      } else if (n == ":path") {
        if (v.size() > lim.max_target) {
          Refuse(*s, 414, "request target too long");
          return 0;
        }
        req.target(v);
      } else if (n == ":authority") {
        // The authority is the request's Host, and counts as one of its fields.
        s->field_bytes += n.size() + v.size() + kFieldOverhead;
        s->has_authority = true;
        req.insert(bhttp::field::host, "host", v);
      }
      if (req.method_string().size() + req.target().size() > lim.max_target) {
        Refuse(*s, 400, "request line too long");
      }
      return 0;
    }
    // Past the bound the stream is reset at once: HPACK lets a few bytes on the wire decode
    // to megabytes of fields, and nghttp2 checks each field it hands over, so what is
    // left of the block is only decoded (its table needs it), neither checked nor kept.
    s->field_bytes += n.size() + v.size() + kFieldOverhead;
    if (s->field_bytes > lim.max_fields) {
      Refuse(*s, 431, "header fields too large");
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (s->refusal) return 0;
    if (n == "cookie") {
      // Split for compression on the wire, one field again for the service.
      if (!s->cookie.empty()) s->cookie += "; ";
      s->cookie += v;
    } else if (!(n == "host" && s->has_authority)) {
      req.insert(n, v);
    }
  } catch (const std::exception&) {
    Refuse(*s, 400, "bad header");
  }
  return 0;
}

int H2Session::OnFrameRecv(nghttp2_session* ng, const nghttp2_frame* f, void* self) {
  auto* me = static_cast<H2Session*>(self);
  auto* s = f->hd.stream_id
                ? static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(ng, f->hd.stream_id))
                : nullptr;
  bool end_stream = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
  switch (f->hd.type) {
    case NGHTTP2_HEADERS:
      if (!s) break;
      if (f->headers.cat == NGHTTP2_HCAT_REQUEST) {
        me->HeadDone(*s);
        me->heads_.push_back(s);
      }
      if (end_stream) {
        s->input_ended = true;
        me->QueueInput(*s);
      }
      break;
    case NGHTTP2_DATA:
      if (s && end_stream) {
        s->input_ended = true;
        me->QueueInput(*s);
      }
      break;
    case NGHTTP2_SETTINGS:
      if (!(f->hd.flags & NGHTTP2_FLAG_ACK)) me->settings_seen_ = true;  // the preface is complete
      break;
    case NGHTTP2_PING:
      if ((f->hd.flags & NGHTTP2_FLAG_ACK) && me->notice_sent_ &&
          std::memcmp(f->ping.opaque_data, kNoticePing, sizeof kNoticePing) == 0) {
        me->notice_acked_ = true;
      }
      break;
    default:
      break;
  }
  return 0;
}

int H2Session::OnData(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data, size_t len,
                      void* self) {
  auto* me = static_cast<H2Session*>(self);
  auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(ng, id));
  if (!s || s->discard_ || s->refusal) {
    me->consume_later_ += len;
    return 0;
  }
  try {
    // Bounded by the stream's window: the client may send no more until it is read.
    s->input.append(reinterpret_cast<const char*>(data), len);
  } catch (const std::bad_alloc&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  s->unconsumed += len;
  me->QueueInput(*s);
  return 0;
}

int H2Session::OnStreamClose(nghttp2_session* ng, int32_t id, uint32_t error, void* self) {
  auto* me = static_cast<H2Session*>(self);
  auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(ng, id));
  if (!s) return 0;
  s->closed = true;
  s->close_code = error;
  me->closed_.push_back(s);
  return 0;
}

int H2Session::OnFrameSend(nghttp2_session* ng, const nghttp2_frame* f, void* self) {
  auto* me = static_cast<H2Session*>(self);
  switch (f->hd.type) {
    case NGHTTP2_RST_STREAM:
      // Resets the client brought about by breaking the protocol, or by opening streams
      // past the limit.
      if (f->rst_stream.error_code != NGHTTP2_NO_ERROR && !me->resets_.Take(me->now_)) {
        me->over_budget_ = true;
      }
      break;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      if (!(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) break;
      auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(ng, f->hd.stream_id));
      if (!s || !s->answered) break;
      s->reply_done = true;
      // The reply is complete before the request: the rest of its body is not wanted.
      if (!s->input_ended && !s->closed) me->reset_after_reply_.push_back(s);
      break;
    }
    default:
      break;
  }
  return 0;
}

ssize_t H2Session::ReadReply(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                             nghttp2_data_source* src, void*) {
  auto* s = static_cast<H2Stream*>(src->ptr);
  s->reply_progress_at = Clock::now();
  size_t n = std::min(len, s->reply_body.size() - s->reply_sent);
  std::memcpy(buf, s->reply_body.data() + s->reply_sent, n);
  s->reply_sent += n;
  if (s->reply_sent == s->reply_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void H2Session::AfterNghttp2() {
  // New requests in arrival order. A stream reset in the same read is never started: a
  // client that opens and resets streams costs the server no handler.
  for (size_t i = 0; i < heads_.size(); ++i) {
    H2Stream& s = *heads_[i];
    // Once the connection is being ended nothing new starts.
    if (s.closed || terminated_) continue;
    if (s.refusal) {
      Response res = Reply(static_cast<bhttp::status>(s.refusal), s.refusal_text);
      Respond(s, res);
      s.discard_ = true;
      if (s.unconsumed) nghttp2_session_consume(session_, s.id, s.unconsumed);
      s.unconsumed = 0;
      std::string().swap(s.input);
      if (!resets_.Take(now_)) over_budget_ = true;
      continue;
    }
    // A request is work the client pays for: it earns room for a frame doing none.
    idle_frames_.Give();
    owner_.OnRequest(s);
  }
  heads_.clear();
  for (size_t i = 0; i < inputs_.size(); ++i) {
    H2Stream& s = *inputs_[i];
    s.queued_input_ = false;
    if (s.held && !s.closed) owner_.OnInput(s);
  }
  inputs_.clear();
  for (H2Stream* s : reset_after_reply_) {
    if (!s->closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  }
  reset_after_reply_.clear();
  // Closed streams give back what they received and no one read: nghttp2 leaves it out of
  // the connection's window when windows are given back by hand.
  std::vector<H2Stream*> closed;
  closed.swap(closed_);
  for (H2Stream* s : closed) {
    consume_later_ += s->unconsumed;
    s->unconsumed = 0;
    s->close_told_ = true;
    if (s->held) {
      owner_.OnInput(*s);
    } else {
      streams_.erase(s->id);
    }
  }
  if (consume_later_ > 0) {
    nghttp2_session_consume_connection(session_, consume_later_);
    consume_later_ = 0;
  }
}

}  // namespace platform::http
