#pragma once

// The server side of one HTTP/2 connection, without its socket: nghttp2 does the framing,
// HPACK and flow control; this turns streams into request heads and bodies as the service
// reads them, bounds what a client can make the server hold, and answers abuse with
// GOAWAY. Bytes go in by Receive and out by Produce. nghttp2's callbacks only record what
// the frames said; the work (and every call out to the owner) happens after nghttp2 has
// returned. Used on one thread.

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http/request_parser.h"
#include "platform/http/types.h"

namespace platform::http {

// At most `burst` events at once, and `rate` more a second after that.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(double burst, double rate) : burst_(burst), rate_(rate), tokens_(burst) {}
  // Takes one token; false when none is left.
  bool Take(Clock::time_point now);
  // Gives one back (up to the burst).
  void Give();

 private:
  double burst_, rate_, tokens_;
  Clock::time_point last_{};
};

struct H2Limits {
  // Streams open at once; also the most handlers the connection runs at once. A request
  // costs a handler, a backend call and a record: a hundred at once is what a browser or a
  // proxy multiplexes, and what the HTTP/1.1 side allows a hundred clients.
  uint32_t max_streams = 100;
  // Flow-control windows: what a client may send before the service reads it. A stream's
  // window bounds the unread body held per stream (a JSON body rarely passes it), the
  // connection's the sum over all streams.
  int32_t stream_window = 64 << 10;
  int32_t connection_window = 1 << 20;
  // The request line and the header fields, bounded as on HTTP/1.1 while they are
  // decoded, since HPACK can make a few bytes on the wire decode to megabytes: a longer
  // target is answered 414, more field bytes reset the stream.
  size_t max_target = kMaxRequestLine;
  size_t max_fields = kMaxHeaderFields;
  // Streams the client makes the server reset or refuse (protocol errors, refused heads):
  // each costs the server work and a frame; past this rate the connection ends.
  double reset_burst = 1000;
  double reset_rate = 100;
  // Frames that do no work (PING, SETTINGS, PRIORITY, WINDOW_UPDATE, empty DATA): a
  // client has little reason to send many; past this rate the connection ends. Each
  // request earns room for one more. Below nghttp2's bound on acknowledgements waiting to
  // go out (1000), so that a flood of PINGs or SETTINGS meets this first.
  double idle_frame_burst = 500;
  double idle_frame_rate = 100;
};

struct H2Reader;  // the connection's wait for a stream's body

// One request stream, from its HEADERS until nghttp2 has closed it and its handler, when
// it got one, is done with it.
struct H2Stream {
  using Clock = std::chrono::steady_clock;
  int32_t id = 0;
  // The head as it is decoded (moved out to the exchange when the request starts).
  Request req;
  size_t field_bytes = 0;
  std::string cookie;  // the cookie fields, joined by "; "
  bool has_authority = false;
  int refusal = 0;  // the status to answer instead of serving: the head broke a bound or a rule
  std::string refusal_text;
  // The body: bytes received and not yet taken by its reader, the bytes not yet given back
  // to the flow-control windows, and whether the client has ended it.
  std::string input;
  uint64_t unconsumed = 0;
  bool input_ended = false;
  // Closed by nghttp2: both sides ended, or a reset (with its error code).
  bool closed = false;
  uint32_t close_code = 0;
  // The reply: submitted, when it last moved (submitted, or some of its body went out),
  // its body, how much of it has gone out, all of it out.
  bool answered = false;
  Clock::time_point reply_progress_at;
  std::string reply_body;
  size_t reply_sent = 0;
  bool reply_done = false;
  bool head_method = false;  // a HEAD request: its reply has no body
  bool reset_sent = false;
  // The connection's: whether a handler holds the stream, the handler's exchange, and the
  // reader waiting for body bytes.
  bool held = false;
  Exchange* exchange = nullptr;
  H2Reader* reader = nullptr;

 private:
  friend class H2Session;
  bool queued_input_ = false;  // in the session's list of streams to tell about input
  bool discard_ = false;       // no one will read the body: take it from the window at once
  bool close_told_ = false;    // its close has been told to the owner
};

class H2Session {
 public:
  using Clock = std::chrono::steady_clock;

  // What the connection does with the streams. Called after nghttp2 has returned, never
  // from inside Receive's or Produce's nghttp2 calls; may call back into the session but
  // not Receive or Produce.
  class Owner {
   public:
    virtual ~Owner() = default;
    // A request head is complete and its stream is still open.
    virtual void OnRequest(H2Stream& s) = 0;
    // A held stream got body bytes, its end, or closed.
    virtual void OnInput(H2Stream& s) = 0;
  };

  H2Session(Owner& owner, H2Limits limits = {});
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Feeds bytes from the client (its preface first). An error ends the connection: the
  // client broke the protocol, flooded the server, or used up a budget; what Produce
  // still gives (a GOAWAY) goes out before the socket closes, unless `flooded`, when the
  // client is not reading at all.
  Status Receive(std::string_view bytes);
  bool flooded() const { return flooded_; }
  // Appends what is ready to go out.
  void Produce(std::string& out);
  // Nothing more to read or write: both sides are done.
  bool Finished() const;

  H2Stream* Find(int32_t id);
  void Hold(H2Stream& s) { s.held = true; }
  // The handler is done with the stream: it goes once closed, and its further body bytes
  // are dropped as they come.
  void Release(H2Stream& s);

  // Submits the reply; a stream already closed or answered takes none. A reply complete
  // before its request body is resets the stream with NO_ERROR once sent.
  void Respond(H2Stream& s, Response& res);
  // The interim "100 Continue" for a client that waits for it.
  void Continue(H2Stream& s);
  // `n` bytes of the stream's input were taken: their window goes back to the client.
  void Consume(H2Stream& s, size_t n);
  void Reset(H2Stream& s, uint32_t code);
  // Graceful end: first a notice that no new streams will be taken (GOAWAY with the
  // largest id) and a PING, then, once the PING is answered, GOAWAY with the last stream
  // taken. Streams up to it are served.
  void ShutdownNotice();
  bool notice_acked() const { return notice_acked_; }
  void GoAway();
  // Ends the connection: GOAWAY with `code`, nothing more read.
  void Terminate(uint32_t code);

  // What the timeouts look at.
  bool preface_done() const { return settings_seen_; }
  bool header_block_open() const { return header_block_open_; }
  Clock::time_point header_block_since() const { return header_block_since_; }
  size_t streams() const { return streams_.size(); }
  template <class F>
  void ForEachStream(F&& f) {
    for (auto& [id, s] : streams_) f(*s);
  }

 private:
  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* self);
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void* self);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* self);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t error, void* self);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* f, void* self);
  static ssize_t ReadReply(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                           nghttp2_data_source* src, void*);

  void HeadDone(H2Stream& s);
  bool IdleFrame();  // false once over budget
  void QueueInput(H2Stream& s);
  void AfterNghttp2();  // tells the owner, resets, frees: what the callbacks recorded

  Owner& owner_;
  H2Limits limits_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<H2Stream>> streams_;
  // What the callbacks recorded, for AfterNghttp2.
  std::vector<H2Stream*> heads_;
  std::vector<H2Stream*> inputs_;
  std::vector<H2Stream*> closed_;
  std::vector<H2Stream*> reset_after_reply_;
  uint64_t consume_later_ = 0;  // connection window owed for bytes no stream will read
  TokenBucket resets_;
  TokenBucket idle_frames_;
  bool over_budget_ = false;
  bool busy_ = false;   // inside an nghttp2 call
  bool fatal_ = false;  // nghttp2 failed: nothing more goes in or out
  bool flooded_ = false;
  bool goaway_sent_ = false;
  bool terminated_ = false;  // ending on a fault: no new stream starts
  bool settings_seen_ = false;
  bool header_block_open_ = false;
  Clock::time_point header_block_since_;
  bool notice_sent_ = false;
  bool notice_acked_ = false;
  Clock::time_point now_;  // of the bytes being received
};

}  // namespace platform::http
