// HTTP/2 in process: a RestServer on loopback with small test routes, driven by a raw
// frame client. Requests as clients send them (many streams, bodies in pieces, the
// go-ahead, limits), and what an attacker sends: resets, floods, HPACK bombs, windows kept
// shut, and nothing at all.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <fstream>
#include <thread>

#include "platform/http/body.h"
#include "platform/http/rest_server.h"
#include "tests/fixtures/h2_client.h"
#include "tests/fixtures/http_client.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testkit::H2Client;
using testkit::H2Headers;
using testkit::H2Reply;

constexpr uint32_t kNoError = 0x0, kProtocolError = 0x1, kInternalError = 0x2, kCancel = 0x8,
                   kEnhanceYourCalm = 0xb;
constexpr uint16_t kInitialWindowSize = 0x4;

// What the test routes saw.
struct Seen {
  std::atomic<int> handled{0};
  std::atomic<int> cancelled{0};
  // /wait handlers running now, and the most that ever ran at once.
  std::atomic<int> waiting{0};
  std::atomic<int> most_waiting{0};
};

// The process's resident memory (VmRSS:) or address space (VmSize:), in KiB.
long MemoryKib(const std::string& key = "VmRSS:") {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

class H2Server {
 public:
  explicit H2Server(Timeouts timeouts = {}, int64_t max_bytes = 1 << 20, int64_t timeout_ms = 0) {
    config::RestConf conf;
    conf.Name = "test";
    conf.Host = "127.0.0.1";
    conf.Port = 0;
    conf.Mode = "dev";
    conf.MaxBytes = max_bytes;
    conf.Timeout = timeout_ms;
    server_ = std::make_unique<RestServer>(io_, conf, RouteHooks{}, timeouts);
    // The body's size, what is held of it, and the fields that differ from HTTP/1.1.
    auto echo = [this](ExchangePtr ex) -> asio::awaitable<Response> {
      ++seen.handled;
      auto st = co_await ReadBody(*ex);
      if (!st) co_return BodyRefusal(*ex, st.error());
      std::string text = std::to_string(ex->body_size) + " " + ex->req.body().substr(0, 64) +
                         "|host=" + std::string(ex->req[bhttp::field::host]) +
                         "|cookie=" + std::string(ex->req[bhttp::field::cookie]) +
                         "|version=" + std::to_string(ex->req.version());
      co_return Reply(bhttp::status::ok, text);
    };
    // Answers without reading the body.
    auto quick = [this](ExchangePtr) -> asio::awaitable<Response> {
      ++seen.handled;
      co_return Reply(bhttp::status::ok, "quick");
    };
    auto big = [this](ExchangePtr) -> asio::awaitable<Response> {
      ++seen.handled;
      co_return Reply(bhttp::status::ok, std::string(200000, 'b'));
    };
    // Waits ?ms=N (default 5000) or until the request's context is cancelled.
    auto wait = [this](ExchangePtr ex) -> asio::awaitable<Response> {
      ++seen.handled;
      int now = ++seen.waiting;
      for (int most = seen.most_waiting;
           now > most && !seen.most_waiting.compare_exchange_weak(most, now);) {
      }
      std::string_view target = ex->req.target();
      int ms = 5000;
      if (auto q = target.find("ms="); q != std::string_view::npos)
        std::from_chars(target.data() + q + 3, target.data() + target.size(), ms);
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(ms));
      ex->ctx->OnCancel([&timer] { timer.cancel(); });
      if (!ex->ctx->cancelled()) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      ex->ctx->ClearOnCancel();
      if (ex->ctx->cancelled()) ++seen.cancelled;
      --seen.waiting;
      co_return Reply(bhttp::status::ok, ex->ctx->cancelled() ? "cancelled" : "waited");
    };
    server_->AddRoutes({{"POST", "/echo", echo},
                        {"GET", "/echo", echo},
                        {"POST", "/quick", quick},
                        {"POST", "/big", big},
                        {"POST", "/wait", wait}});
    ok_ = server_->Start().ok();
    thread_ = std::thread([this] {
      auto work = asio::make_work_guard(io_);
      io_.run();
    });
  }
  ~H2Server() {
    server_->Stop();
    io_.stop();
    thread_.join();
  }
  bool ok() const { return ok_; }
  int port() const { return server_->port(); }
  // Whether a fresh connection is served.
  bool Serves() {
    H2Client c(port());
    if (!c.ok()) return false;
    H2Reply r = c.Await(c.Request(H2Client::Post("/quick")), 5s);
    return r.status == 200 && r.body == "quick";
  }
  Seen seen;

 private:
  asio::io_context io_{1};
  std::unique_ptr<RestServer> server_;
  std::thread thread_;
  bool ok_ = false;
};

TEST(Http2, PriorKnowledgeStreamsAreServedAsRequests) {
  H2Server server;
  ASSERT_TRUE(server.ok());
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.server_settings().at(0x3), 100u);       // MAX_CONCURRENT_STREAMS
  EXPECT_EQ(c.server_settings().at(0x4), 64u << 10);  // INITIAL_WINDOW_SIZE
  EXPECT_EQ(c.server_settings().at(0x6), 72u << 10);  // MAX_HEADER_LIST_SIZE

  // The authority is the Host; cookies split for HPACK are one field again.
  int32_t id = c.NextStream();
  ASSERT_TRUE(c.SendHeaders(id,
                            H2Client::Post("/echo", {{"content-type", "application/json"},
                                                     {"cookie", "a=1"},
                                                     {"cookie", "b=2"},
                                                     {"content-length", "11"}}),
                            false));
  // The body in several DATA frames.
  ASSERT_TRUE(c.SendData(id, "{\"a\":", false));
  ASSERT_TRUE(c.SendData(id, "", false));
  ASSERT_TRUE(c.SendData(id, "\"xyz\"}", true));
  H2Reply r = c.Await(id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "11 {\"a\":\"xyz\"}|host=127.0.0.1|cookie=a=1; b=2|version=20");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));

  // 60 streams at once on the one connection, each answered with its own body.
  std::vector<int32_t> ids;
  for (int i = 0; i < 60; ++i)
    ids.push_back(c.Request(H2Client::Post("/echo"), "stream " + std::to_string(i)));
  for (int i = 0; i < 60; ++i) {
    H2Reply each = c.Await(ids[i]);
    EXPECT_EQ(each.status, 200) << i;
    std::string body = "stream " + std::to_string(i);
    EXPECT_EQ(each.body.substr(0, std::to_string(body.size()).size() + 1 + body.size()),
              std::to_string(body.size()) + " " + body);
  }
  // Routing as on HTTP/1.1.
  EXPECT_EQ(c.Await(c.Request({{":method", "DELETE"},
                               {":scheme", "http"},
                               {":path", "/echo"},
                               {":authority", "t"}}))
                .status,
            405);
  EXPECT_EQ(c.Await(c.Request(H2Client::Post("/nowhere"))).body, "404 page not found\n");
}

TEST(Http2, MalformedRequestsResetTheirStreamOnly) {
  H2Server server;
  ASSERT_TRUE(server.ok());
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  struct Case {
    const char* name;
    H2Headers head;
    int status;  // 0: the stream is reset instead, with `reset`
    uint32_t reset = kProtocolError;
  } cases[] = {
      {"connection-specific field", H2Client::Post("/quick", {{"connection", "keep-alive"}}), 0},
      {"transfer-encoding", H2Client::Post("/quick", {{"transfer-encoding", "chunked"}}), 0},
      {"upgrade", H2Client::Post("/quick", {{"upgrade", "h2c"}}), 0},
      {"te other than trailers", H2Client::Post("/quick", {{"te", "gzip"}}), 0},
      {"upper-case name", H2Client::Post("/quick", {{"X-Upper", "1"}}), 0},
      {"no :path", {{":method", "POST"}, {":scheme", "http"}, {":authority", "t"}}, 0},
      {"target without its slash", H2Client::Post("katn/base/newest"), 0},
      {"te: trailers is allowed", H2Client::Post("/quick", {{"te", "trailers"}}), 200},
      {"target of 9 KiB", H2Client::Post("/quick?" + std::string(9 << 10, 'q')), 414},
      {"fields past 64 KiB",
       H2Client::Post("/quick",
                      {{"x-a", std::string(40 << 10, 'a')}, {"x-b", std::string(30 << 10, 'b')}}),
       0, kInternalError},
      {"fields of 60 KiB", H2Client::Post("/quick", {{"x-a", std::string(60 << 10, 'a')}}), 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    H2Reply r = c.Await(c.Request(k.head));
    if (k.status) {
      EXPECT_EQ(r.status, k.status);
    } else {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.reset, std::optional<uint32_t>(k.reset));
    }
    // The connection goes on.
    EXPECT_EQ(c.Await(c.Request(H2Client::Post("/quick"))).status, 200);
  }
  EXPECT_FALSE(c.goaway_code());
}

TEST(Http2, BodiesAreBoundedByTheLimitAndTheWindows) {
  H2Server server({}, /*max_bytes=*/100 << 10);
  ASSERT_TRUE(server.ok());
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  // Declared past the limit: refused before any of it is read, the stream then reset.
  int32_t id = c.NextStream();
  c.SendHeaders(id, H2Client::Post("/echo", {{"content-length", std::to_string(200 << 10)}}),
                false);
  EXPECT_EQ(c.Await(id).status, 413);
  c.Pump(200ms);
  EXPECT_EQ(c.replies().at(id).reset, std::optional<uint32_t>(kNoError));
  H2Reply r;
  // Without a length: counted as it comes, refused once past.
  id = c.NextStream();
  c.SendHeaders(id, H2Client::Post("/echo"), false);
  for (int i = 0; i < 4; ++i) c.SendData(id, std::string(30 << 10, 'x'), false);
  r = c.Await(id);
  EXPECT_EQ(r.status, 413);
  // Within the limit, more than a stream's window: the window goes back as it is read.
  r = c.Await(c.Request(H2Client::Post("/echo"), std::string(90 << 10, 'y'), false));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.substr(0, 6), std::to_string(90 << 10) + " ");
}

TEST(Http2, UnreadBodiesGiveTheConnectionWindowBack) {
  H2Server server({}, /*max_bytes=*/0);
  ASSERT_TRUE(server.ok());
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  // Twenty replies sent with their 60 KB bodies unread: 1.2 MB through a 1 MiB connection
  // window, which only stays open if what no one read is given back.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    H2Reply r = c.Await(c.Request(H2Client::Post("/quick"), std::string(60000, 'z')));
    EXPECT_EQ(r.status, 200);
  }
  H2Reply r = c.Await(c.Request(H2Client::Post("/echo"), std::string(3 << 20, 'w')), 20s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.substr(0, 8), std::to_string(3 << 20) + " ");
  EXPECT_FALSE(c.goaway_code());
}

TEST(Http2, ContinueIsSentWhenTheBodyIsFirstWanted) {
  H2Server server;
  ASSERT_TRUE(server.ok());
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  int32_t id = c.NextStream();
  c.SendHeaders(id, H2Client::Post("/echo", {{"expect", "100-continue"}, {"content-length", "2"}}),
                false);
  // The go-ahead comes before any of the body has been sent.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (c.replies().count(id) == 0 || c.replies().at(id).interim.empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    c.Await(id, 100ms);
  }
  c.SendData(id, "ok", true);
  H2Reply r = c.Await(id);
  EXPECT_EQ(r.interim, std::vector<int>{100});
  EXPECT_EQ(r.status, 200);
  // A reply that needs no body gets no go-ahead.
  id = c.NextStream();
  c.SendHeaders(id, H2Client::Post("/quick", {{"expect", "100-continue"}, {"content-length", "2"}}),
                false);
  r = c.Await(id);
  EXPECT_TRUE(r.interim.empty());
  EXPECT_EQ(r.status, 200);
  c.Pump(200ms);
  EXPECT_EQ(c.replies().at(id).reset, std::optional<uint32_t>(kNoError));
}

// A header block nghttp2 refuses (a malformed head, trailers past the bound) ends its
// stream, and leaves no header block open for the timeouts to find.
TEST(Http2, RefusedHeaderBlocksLeaveTheConnectionServing) {
  H2Server server(Timeouts{.idle = 60000ms, .read = 1000ms, .send = 30000ms});
  ASSERT_TRUE(server.ok());
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  int32_t slow = c.Request(H2Client::Post("/wait?ms=3000"));
  EXPECT_TRUE(c.Await(c.Request(H2Client::Post("/quick", {{"connection", "x"}}))).reset);
  int32_t id = c.NextStream();
  c.SendHeaders(id, H2Client::Post("/echo"), false);
  c.SendData(id, "abc", false);
  c.SendHeaders(id, {{"x-t", std::string(70 << 10, 't')}}, true);
  EXPECT_TRUE(c.Await(id).reset);
  H2Reply r = c.Await(slow, 6s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "waited");
  EXPECT_FALSE(c.goaway_code());
}

// The send timeout is for a reply that does not move: one the client takes slowly, but
// steadily, goes out whole.
TEST(Http2, SlowButSteadyReplyGoesOutWhole) {
  H2Server server(Timeouts{.idle = 60000ms, .read = 30000ms, .send = 1000ms});
  ASSERT_TRUE(server.ok());
  H2Client c(server.port(), {{kInitialWindowSize, 16384}});
  ASSERT_TRUE(c.ok());
  c.set_auto_window(false);
  int32_t id = c.Request(H2Client::Post("/big"));
  for (int i = 0; i < 12; ++i) {
    c.Pump(200ms);
    c.SendWindowUpdate(id, 16384);
    c.SendWindowUpdate(0, 16384);
  }
  H2Reply r = c.Await(id, 3s);
  EXPECT_FALSE(r.reset.has_value());
  EXPECT_EQ(r.body.size(), 200000u);
}

TEST(Http2, ClientResetCancelsTheRequest) {
  H2Server server({}, 1 << 20, /*timeout_ms=*/10000);
  ASSERT_TRUE(server.ok());
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  int32_t id = c.Request(H2Client::Post("/wait?ms=8000"));
  for (int i = 0; i < 200 && server.seen.handled == 0; ++i) std::this_thread::sleep_for(10ms);
  c.SendRst(id, kCancel);
  for (int i = 0; i < 300 && server.seen.cancelled == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.seen.cancelled, 1);
  // The other streams of the connection are untouched.
  EXPECT_EQ(c.Await(c.Request(H2Client::Post("/quick"))).status, 200);
}

TEST(Http2, StalledClientsAreEndedByTheTimeouts) {
  Timeouts t{.idle = 1500ms, .read = 1000ms, .send = 1000ms};
  H2Server server(t);
  ASSERT_TRUE(server.ok());
  {
    SCOPED_TRACE("a preface that never ends");
    testkit::HttpConn raw(server.port());
    raw.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    EXPECT_TRUE(raw.WaitClosed(5s));
  }
  {
    SCOPED_TRACE("a header block without its end");
    H2Client c(server.port());
    std::string block = c.Encode(H2Client::Post("/quick"));
    c.SendFrame(testkit::kHeaders, testkit::kEndStream, 1, block);  // no END_HEADERS
    EXPECT_TRUE(c.WaitClosed(5s));
  }
  {
    SCOPED_TRACE("no stream at all");
    H2Client c(server.port());
    EXPECT_EQ(c.WaitGoAway(5s), std::optional<uint32_t>(kNoError));
    EXPECT_TRUE(c.WaitClosed(5s));
  }
  {
    SCOPED_TRACE("no stream, only PINGs now and then");
    H2Client c(server.port());
    EXPECT_EQ(c.Await(c.Request(H2Client::Post("/quick"))).status, 200);
    for (int i = 0; i < 20 && !c.closed(); ++i) {
      c.SendFrame(testkit::kPing, 0, 0, std::string(8, 'p'));
      c.Pump(250ms);
    }
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(c.goaway_code(), std::optional<uint32_t>(kNoError));
  }
  {
    SCOPED_TRACE("a body that stops coming");
    H2Client c(server.port());
    int32_t id = c.NextStream();
    c.SendHeaders(id, H2Client::Post("/echo", {{"content-length", "10"}}), false);
    c.SendData(id, "12345", false);
    H2Reply r = c.Await(id, 5s);
    EXPECT_EQ(r.status, 400);
  }
  {
    SCOPED_TRACE("a reply given no window");
    H2Client c(server.port(), {{kInitialWindowSize, 0}});
    int32_t id = c.Request(H2Client::Post("/echo"), "body");
    H2Reply r = c.Await(id, 5s);
    EXPECT_EQ(r.status, 200);  // the head goes out; the body has no room
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.reset, std::optional<uint32_t>(kCancel));
  }
  EXPECT_TRUE(server.Serves());
}

// Each attack: the connection ends (GOAWAY, or closed), no more work is done than the
// limits allow, memory stays bounded, and the server goes on serving others.
TEST(Http2Attack, RapidResetStartsNoHandlers) {
  std::string block = H2Client::EncodeLiteral(H2Client::Post("/wait?ms=5000"));
  for (bool one_write : {true, false}) {
    SCOPED_TRACE(one_write ? "the burst in one write" : "a write per frame");
    H2Server server;
    ASSERT_TRUE(server.ok());
    H2Client c(server.port());
    ASSERT_TRUE(c.ok());
    if (one_write) c.Hold();
    for (int i = 0; i < 5000; ++i) {
      int32_t id = c.NextStream();
      c.SendHeaderBlock(id, block, true);
      c.SendRst(id, kCancel);
    }
    c.Flush();
    EXPECT_TRUE(c.WaitGoAway(10s).has_value());
    EXPECT_TRUE(c.WaitClosed(10s));
    // However the frames fall into reads, no more handlers run at once than streams may
    // be open, and the reset budget ends the connection long before the 5000th stream.
    EXPECT_LE(server.seen.most_waiting, 100);
    EXPECT_LE(server.seen.handled, 1000);
    // A reset that arrives in the read of its request leaves nothing to serve: only the
    // few pairs a read boundary splits start a handler, and it ends at once.
    if (one_write) {
      EXPECT_LT(server.seen.handled, 200);
    }
    EXPECT_TRUE(server.Serves());
  }
}

TEST(Http2Attack, ResetsTheClientProvokesAreBudgeted) {
  H2Server server;
  ASSERT_TRUE(server.ok());
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  // Each is malformed (an upper-case field name): the server must reset it. Sent in
  // rounds that stay under the stream limit, as a careful attacker would.
  std::string block = H2Client::EncodeLiteral(H2Client::Post("/quick", {{"X-Bad", "1"}}));
  for (int round = 0; round < 100 && !c.goaway_code() && !c.closed(); ++round) {
    for (int i = 0; i < 50; ++i) c.SendHeaderBlock(c.NextStream(), block, true);
    c.Pump(10ms);
  }
  EXPECT_EQ(c.WaitGoAway(10s), std::optional<uint32_t>(kEnhanceYourCalm));
  EXPECT_TRUE(c.WaitClosed(10s));
  EXPECT_EQ(server.seen.handled, 0);
  EXPECT_TRUE(server.Serves());
}

TEST(Http2Attack, FramesThatDoNoWorkAreBudgeted) {
  H2Server server;
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* name;
    uint8_t type;
    uint8_t flags;
    int32_t stream;
    std::string payload;
  } cases[] = {
      {"empty DATA", testkit::kData, 0, 1, ""},
      {"PING", testkit::kPing, 0, 0, std::string(8, 'p')},
      {"SETTINGS", testkit::kSettings, 0, 0, ""},
      {"PRIORITY", testkit::kPriority, 0, 3, std::string("\0\0\0\0\x10", 5)},
      {"WINDOW_UPDATE", testkit::kWindowUpdate, 0, 0, std::string("\0\0\0\1", 4)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    H2Client c(server.port());
    ASSERT_TRUE(c.ok());
    // A stream whose body is still to come, for the DATA frames.
    c.SendHeaders(c.NextStream(), H2Client::Post("/wait?ms=10000"), false);
    std::string frames;
    for (int i = 0; i < 2000; ++i) {
      std::string f(9, '\0');
      f[2] = static_cast<char>(k.payload.size());
      f[3] = static_cast<char>(k.type);
      f[4] = static_cast<char>(k.flags);
      f[8] = static_cast<char>(k.stream);
      frames += f + k.payload;
    }
    for (int round = 0; round < 50 && c.Send(frames); ++round) {
    }
    EXPECT_EQ(c.WaitGoAway(10s), std::optional<uint32_t>(kEnhanceYourCalm));
    EXPECT_TRUE(c.WaitClosed(10s));
  }
  EXPECT_TRUE(server.Serves());
}

TEST(Http2Attack, HpackBombResetsItsStreamWithoutBeingHeld) {
  H2Server server;
  ASSERT_TRUE(server.ok());
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  // One 3 KB field entered into the dynamic table, then referenced by one byte each: 16 KB
  // on the wire decode to 48 MB of fields.
  std::vector<std::string> blocks;
  {
    H2Headers head = H2Client::Post("/quick");
    for (int i = 0; i < 16000; ++i) head.emplace_back("x-bomb", std::string(3000, 'b'));
    for (int round = 0; round < 5; ++round) blocks.push_back(c.Encode(head));
  }
  long before = MemoryKib();
  for (const std::string& block : blocks) {
    ASSERT_LT(block.size(), 40000u);
    int32_t id = c.NextStream();
    c.SendHeaderBlock(id, block, true);
    H2Reply r = c.Await(id);
    EXPECT_EQ(r.reset, std::optional<uint32_t>(kInternalError));
  }
  EXPECT_LT(MemoryKib() - before, 32 << 10);
  // The connection itself goes on.
  EXPECT_EQ(c.Await(c.Request(H2Client::Post("/quick"))).status, 200);
  EXPECT_FALSE(c.goaway_code());
}

// A declared length is what a client says, not what it sends: a hundred streams declaring
// 32 MB bodies reserve no more than their windows.
TEST(Http2Attack, DeclaredLengthsReserveNoMoreThanTheWindows) {
  H2Server server({}, /*max_bytes=*/0);
  ASSERT_TRUE(server.ok());
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  long before = MemoryKib("VmSize:");
  for (int i = 0; i < 100; ++i) {
    c.SendHeaders(c.NextStream(),
                  H2Client::Post("/echo", {{"content-encoding", "gzip"},
                                           {"content-length", std::to_string((32 << 20) - 1)}}),
                  false);
  }
  c.Pump(1000ms);
  EXPECT_LT(MemoryKib("VmSize:") - before, 256 << 10);
}

TEST(Http2Attack, ContinuationFloodEndsTheConnection) {
  H2Server server;
  ASSERT_TRUE(server.ok());
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  std::string block = c.Encode(H2Client::Post("/quick"));
  c.SendFrame(testkit::kHeaders, testkit::kEndStream, 1, block.substr(0, 1));
  for (int i = 0; i < 10000 && c.SendFrame(testkit::kContinuation, 0, 1, "a"); ++i) {
  }
  EXPECT_TRUE(c.WaitClosed(10s));
  EXPECT_EQ(server.seen.handled, 0);
  EXPECT_TRUE(server.Serves());
}

TEST(Http2Attack, StreamsPastTheLimitEndTheConnection) {
  H2Server server;
  ASSERT_TRUE(server.ok());
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  // A hundred at once are served...
  std::vector<int32_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(c.Request(H2Client::Post("/wait?ms=300")));
  for (int32_t id : ids) EXPECT_EQ(c.Await(id).status, 200);
  // ...a client that opens more than it was told it may is cut off (nghttp2 treats it as a
  // connection error), with no more handlers than the limit.
  for (int i = 0; i < 150; ++i) c.Request(H2Client::Post("/wait?ms=300"));
  EXPECT_EQ(c.WaitGoAway(10s), std::optional<uint32_t>(kProtocolError));
  EXPECT_TRUE(c.WaitClosed(10s));
  EXPECT_LE(server.seen.handled, 200);
  EXPECT_LE(server.seen.most_waiting, 100);
  EXPECT_TRUE(server.Serves());
}

}  // namespace
}  // namespace platform::http
