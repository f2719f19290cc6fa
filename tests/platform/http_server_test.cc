// The HTTP frame in process: a RestServer (and a side Listener) on loopback with small
// test routes, driven by raw requests. What a client can do to a connection: oversized
// heads, ambiguous framing, endless bodies, slow bodies, leaving in every way.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <future>
#include <thread>

#include "platform/http/listener.h"
#include "platform/http/mux.h"
#include "platform/http/request_parser.h"
#include "platform/http/rest_server.h"
#include "tests/fixtures/http_client.h"
#include "tests/fixtures/process.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testkit::HttpConn;
using testkit::HttpResponse;

// What the test routes saw.
struct Seen {
  // Atomic because the handlers run on the server's thread while the test reads the count from its
  // own.
  std::atomic<int> smuggled{0};
  // Whether the last /wait request found its context cancelled before its wait ended.
  std::promise<bool> cancelled;
  // Set by a test before it sends a /wait request. The first handler to finish takes the flag and
  // fulfils the promise, so later requests leave the promise alone.
  std::atomic<bool> armed{false};
};

// Waits `ms` (query ?ms=N, default 5000) or until the request's context is cancelled.
asio::awaitable<Response> Wait(ExchangePtr ex, Seen& seen) {
  // For "/wait?ms=300" the search finds "ms=" at 6, so the number is read from 9 on. Without
  // digits there from_chars leaves ms as it was, at 5000.
  std::string_view target = ex->req.target();
  int ms = 5000;
  if (auto q = target.find("ms="); q != std::string_view::npos)
    std::from_chars(target.data() + q + 3, target.data() + target.size(), ms);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  // The callback holds a reference to a timer in this coroutine's frame, which is why it is
  // cleared below before the handler returns.
  ex->ctx->OnCancel([&timer] { timer.cancel(); });
  // Checked after the callback is registered, so a context cancelled earlier skips the wait.
  // as_tuple hands back the error of a cancelled timer as a value; with plain use_awaitable it
  // would be thrown and the promise below would never be set.
  if (!ex->ctx->cancelled()) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  ex->ctx->ClearOnCancel();
  bool cancelled = ex->ctx->cancelled();
  // A promise takes one value and throws on a second, so exchange lets a single request per arming
  // set it.
  if (seen.armed.exchange(false)) seen.cancelled.set_value(cancelled);
  co_return Reply(bhttp::status::ok, cancelled ? "cancelled" : "waited");
}

// A RestServer on a free loopback port, run by its own thread so that a test can drive it with
// blocking clients. Tests check ok() first, then connect to port().
class TestServer {
 public:
  // extra_conf is a keyword, not configuration text: "no-max-bytes" and "timeout" each change one
  // setting, and any other string leaves the defaults below. The tests that want plain HTTP leave
  // cert and key empty.
  explicit TestServer(std::string extra_conf = "", std::string cert = "", std::string key = "",
                      Timeouts timeouts = {}) {
    config::RestConf conf;
    conf.Name = "test";
    conf.Host = "127.0.0.1";
    // Port 0 lets the system choose a free port, so servers can run side by side; port() tells
    // which one it was.
    conf.Port = 0;
    conf.Mode = "dev";
    // 1 MiB, or 1048576 bytes. The body tests are written around this number, so changing it means
    // changing their cases.
    conf.MaxBytes = 1 << 20;
    conf.Timeout = 0;
    conf.CertFile = cert;
    conf.KeyFile = key;
    if (extra_conf == "no-max-bytes") conf.MaxBytes = 0;
    if (extra_conf == "timeout") conf.Timeout = 300;
    server_ = std::make_unique<RestServer>(io_, conf, RouteHooks{}, timeouts);
    // The body's size, and what is held of it when that is less.
    auto echo = [](ExchangePtr ex) -> asio::awaitable<Response> {
      std::string text = std::to_string(ex->body_size);
      if (ex->req.body().size() < ex->body_size)
        text += " held " + std::to_string(ex->req.body().size());
      co_return Reply(bhttp::status::ok, text);
    };
    auto smuggled = [this](ExchangePtr) -> asio::awaitable<Response> {
      // Counts handler runs, so a test can tell that bytes meant as a body were taken for a
      // request even when no reply to them is seen.
      ++seen.smuggled;
      co_return Reply(bhttp::status::ok, "smuggled");
    };
    auto wait = [this](ExchangePtr ex) { return Wait(std::move(ex), seen); };
    server_->AddRoutes({{"POST", "/echo", echo},
                        {"GET", "/echo", echo},
                        {"GET", "/smuggled", smuggled},
                        {"POST", "/smuggled", smuggled},
                        {"POST", "/wait", wait},
                        {"GET", "/wait", wait}});
    // Started before the thread exists, so the result is settled when the constructor returns and
    // a test can give up before it connects.
    ok_ = server_->Start().ok();
    thread_ = std::thread([this] {
      // Keeps run() from returning when no work is pending; the loop then ends through io_.stop()
      // in the destructor.
      auto work = asio::make_work_guard(io_);
      io_.run();
    });
  }
  // The loop is stopped before the join, which would otherwise wait forever on the work guard. The
  // join must come before the members go, as the thread uses io_, and destroying a joinable
  // std::thread ends the process.
  ~TestServer() {
    server_->Stop();
    io_.stop();
    thread_.join();
  }
  bool ok() const { return ok_; }
  int port() const { return server_->port(); }
  // Declared above io_ and server_, so it is destroyed after them: the routes and any handler
  // still suspended refer to it.
  Seen seen;

 private:
  asio::io_context io_{1};
  std::unique_ptr<RestServer> server_;
  std::thread thread_;
  bool ok_ = false;
};

// Field faults are answered 431 and target faults 414. The sizes stand on both sides of the limit:
// a value of 60 KiB (61440 bytes) passes, one of 65534 bytes does not.
TEST(HttpHead, LimitsAreAnsweredNotFatal) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  // Each field is small, but together they make 80710 bytes: ten lines of 1008 and seventy of
  // 1009, line ends included. This tests the limit on the sum, not on one field.
  std::string many_fields;
  for (int i = 0; i < 80; ++i)
    many_fields += "X-F" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::string raw;
    int want;
  } cases[] = {
      {"value of 65534 bytes",
       "GET /echo HTTP/1.1\r\nX-Big: " + std::string(65534, 'a') + "\r\n\r\n", 431},
      {"value of 70000 bytes",
       "GET /echo HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"name of 70 KB", "GET /echo HTTP/1.1\r\n" + std::string(70 << 10, 'n') + ": v\r\n\r\n", 431},
      {"80 fields of 1 KB", "GET /echo HTTP/1.1\r\n" + many_fields + "\r\n", 431},
      {"head never ends", "GET /echo HTTP/1.1\r\nX-Big: " + std::string(200 << 10, 'a'), 431},
      {"target of 9 KiB", "GET /echo?" + std::string(9 << 10, 'q') + " HTTP/1.1\r\n\r\n", 414},
      {"request line never ends", "GET /echo?" + std::string(200 << 10, 'q'), 414},
      {"value of 60 KiB is served",
       "GET /echo HTTP/1.1\r\nX-Big: " + std::string(60 << 10, 'a') + "\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(server.port());
    HttpResponse res;
    // Two of the cases never finish their head, so the answer has to come while the server could
    // still expect more bytes.
    conn.SendUntilAnswered(c.raw, &res);
    EXPECT_EQ(res.status, c.want);
    // After a refused head the server cannot know where a next request would start, so it must
    // announce the close and carry it out.
    if (c.want != 200) {
      EXPECT_EQ(res.Header("Connection"), "close");
      EXPECT_TRUE(conn.WaitClosed());
    }
    // The server lives on and serves the next client.
    EXPECT_EQ(testkit::HttpDo(server.port(), "GET", "/echo").status, 200);
  }
}

// A Listener with a bare Mux, without a RestServer around it, must refuse the same 65534 byte
// value with 431 and go on serving.
TEST(HttpHead, SideListenersShareTheLimits) {
  asio::io_context io(1);
  Mux mux;
  mux.Handle("/x", [](ExchangePtr) -> asio::awaitable<Response> {
    co_return Reply(bhttp::status::ok, "x");
  });
  Listener side(io, mux);
  // Checked before the thread starts: returning from the test with a joinable std::thread would
  // end the process.
  ASSERT_TRUE(side.Listen("127.0.0.1", 0).ok());
  // The ten seconds bound the loop should the test hang; normally io.stop() below ends it sooner.
  std::thread t([&] { io.run_for(10s); });
  HttpConn conn(side.port());
  HttpResponse res;
  conn.SendUntilAnswered("GET /x HTTP/1.1\r\nX-Big: " + std::string(65534, 'a') + "\r\n\r\n", &res);
  EXPECT_EQ(res.status, 431);
  EXPECT_EQ(testkit::HttpDo(side.port(), "GET", "/x").body, "x");
  side.Stop();
  io.stop();
  t.join();
}

TEST(HttpFraming, AmbiguousBodiesAreRefusedAndNothingIsSmuggled) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  // Each request carries a second one where a lenient reader would take it for the body,
  // or the other way round.
  const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  // A reader that goes by chunks sees an empty body end after these first 5 bytes and takes the
  // GET for the next request; one that goes by a length covering it all swallows the GET as body.
  // In the "length and chunked" case both readings end at byte 5, and it is refused all the same.
  const std::string kChunkedSmuggle = "0\r\n\r\n" + kSmuggled;
  // Each field passed in must bring its own line end; the "\r\n" added here is the blank line that
  // closes the head.
  auto head = [](const std::string& fields) {
    return "POST /echo HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n";
  };
  struct Case {
    const char* name;
    std::string raw;
    int want;
  } cases[] = {
      {"identity", head("Transfer-Encoding: identity\r\n") + kSmuggled, 400},
      {"gzip alone", head("Transfer-Encoding: gzip\r\n") + kSmuggled, 400},
      {"chunked not last", head("Transfer-Encoding: chunked, gzip\r\n") + kChunkedSmuggle, 400},
      {"gzip then chunked", head("Transfer-Encoding: gzip, chunked\r\n") + kChunkedSmuggle, 501},
      {"two fields, gzip then chunked",
       head("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + kChunkedSmuggle, 501},
      {"chunked twice", head("Transfer-Encoding: chunked, chunked\r\n") + kChunkedSmuggle, 400},
      {"empty coding", head("Transfer-Encoding: \r\n") + kSmuggled, 400},
      {"chunked and length",
       head("Transfer-Encoding: chunked\r\nContent-Length: " +
            std::to_string(kChunkedSmuggle.size()) + "\r\n") +
           kChunkedSmuggle,
       400},
      {"length and chunked",
       head("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + kChunkedSmuggle, 400},
      {"identity and length",
       head("Transfer-Encoding: identity\r\nContent-Length: " + std::to_string(kSmuggled.size()) +
            "\r\n") +
           kSmuggled,
       400},
      {"two lengths", head("Content-Length: 0\r\nContent-Length: 5\r\n") + kSmuggled, 400},
      {"length list that disagrees", head("Content-Length: 0, 5\r\n") + kSmuggled, 400},
      {"length not a number", head("Content-Length: 0x5\r\n") + kSmuggled, 400},
      {"line without colon", head("Bad header line\r\n") + kSmuggled, 400},
      {"blank in a name", head("Content-Length : 0\r\n") + kSmuggled, 400},
      {"bare LF ends a line", "POST /echo HTTP/1.1\nHost: t\n\n" + kSmuggled, 400},
      {"bad chunk size", head("Transfer-Encoding: chunked\r\n") + "zz\r\n" + kSmuggled, 400},
  };
  // 501 is expected where chunked comes last, once, after another coding: the framing is clear but
  // the coding is not supported. The other cases are plain faults, answered 400.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(server.port());
    HttpResponse res;
    conn.SendUntilAnswered(c.raw, &res);
    EXPECT_EQ(res.status, c.want) << res.body;
    EXPECT_EQ(res.Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
    // Read after the connection has closed, when nothing more can be served from it. One server
    // takes all the cases, so the count must still be zero after each.
    EXPECT_EQ(server.seen.smuggled.load(), 0);
  }
  // What is well framed is served, the second request included.
  HttpConn same_lengths(server.port());
  // Two lengths that agree leave no doubt: the body is "abc" and the GET behind it is a genuine
  // second request. It raises the smuggled count, so this has to come after the loop.
  ASSERT_TRUE(
      same_lengths.Send(head("Content-Length: 3\r\nContent-Length: 3\r\n") + "abc" + kSmuggled));
  EXPECT_EQ(same_lengths.Read().body, "3");
  EXPECT_EQ(same_lengths.Read().body, "smuggled");
  HttpConn chunked(server.port());
  // The chunks hold 3 and 2 bytes, hence 5. The extension "x=y" and the trailer "T: 1" are framing
  // and do not count as body.
  ASSERT_TRUE(chunked.Send(head("Transfer-Encoding: chunked\r\n") +
                           "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: 1\r\n\r\n"));
  EXPECT_EQ(chunked.Read().body, "5");
}

// Builds a body from whole chunks, so total must be a multiple of chunk where the exact size
// matters: 2 MiB in chunks of 64 KiB makes 32 of them.
std::string ChunkedBody(size_t total, size_t chunk) {
  std::string piece(chunk, 'c');
  char size[32];
  // Chunk sizes are written in hex: 1024 becomes "400" and 65536 becomes "10000".
  std::snprintf(size, sizeof size, "%zx\r\n", chunk);
  std::string out;
  // Allows 16 bytes of framing per chunk; a 64 KiB chunk needs 9, "10000" and two line ends. This
  // merely saves reallocations.
  out.reserve(total + total / chunk * 16 + 16);
  for (size_t n = 0; n < total; n += chunk) out += size + piece + "\r\n";
  return out + "0\r\n\r\n";
}

TEST(HttpBody, UndeclaredLengthsAreBoundedByWhatIsRead) {
  const std::string kHead = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    const char* conf;
    size_t body;
    int want;
  } cases[] = {
      {"20 MiB past MaxBytes", "", 20 << 20, 413},
      {"one byte past MaxBytes", "", (1 << 20) + 1, 413},
      {"MaxBytes exactly", "", 1 << 20, 200},
      // Without a limit any size is read; only what someone reads is held.
      {"no MaxBytes: 40 MiB", "no-max-bytes", 40 << 20, 200},
      {"no MaxBytes: 2 MiB", "no-max-bytes", 2 << 20, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is fixed when the server is built, so each case has its own.
    TestServer server(c.conf);
    ASSERT_TRUE(server.ok());
    HttpConn conn(server.port());
    HttpResponse res;
    std::string raw = kHead + ChunkedBody(c.body, c.body > (1 << 20) ? 64 << 10 : 1024);
    size_t sent = conn.SendUntilAnswered(raw, &res, 30s);
    EXPECT_EQ(res.status, c.want);
    if (c.want == 413) {
      // Refused as soon as the limit passed, not after reading it all (what the socket
      // buffers on both sides hold still goes out).
      if (c.body >= (20 << 20)) {
        // Checked for the 20 MiB case alone, since a body slightly over the limit may fit whole
        // into the socket buffers before the refusal arrives.
        EXPECT_LT(sent, raw.size() * 3 / 4);
      }
      EXPECT_TRUE(conn.WaitClosed());
    } else {
      // Mirrors the text of the echo route: the full size is counted, but at most kMaxRecordedBody
      // bytes stay in memory. For 40 MiB the reply starts with "41943040 held ".
      std::string held =
          c.body > kMaxRecordedBody ? " held " + std::to_string(kMaxRecordedBody) : "";
      EXPECT_EQ(res.body, std::to_string(c.body) + held);
    }
  }
}

TEST(HttpBody, SlowBodyTimeoutsDoNotTripTheRoute) {
  TestServer server("timeout");
  ASSERT_TRUE(server.ok());
  // Clients that announce a body and never send it: the time limit answers each 503.
  std::vector<std::unique_ptr<HttpConn>> slow;
  // Ten of the hundred announced bytes are sent, so the read of the body stays pending. The vector
  // keeps every connection open, so that the time limit ends the request and not a client that
  // left.
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<HttpConn>(server.port()));
    ASSERT_TRUE(slow.back()->Send(
        "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789"));
  }
  for (auto& c : slow) {
    auto res = c->Read();
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, "Request Timeout");
  }
  // The route itself is healthy: its breaker has no reason to refuse anyone.
  for (int i = 0; i < 30; ++i) {
    // If the forty timeouts had counted as failures of the route, an open breaker would refuse
    // some of these thirty requests.
    ASSERT_EQ(testkit::HttpDo(server.port(), "POST", "/echo", {}, "abc").status, 200) << i;
  }
}

// The idle and read timeouts end what waits too long: a connection between requests, a
// head that trickles in, a body that stops coming.
TEST(HttpTimeouts, WaitingClientsAreClosed) {
  // The two values differ, and both lie well under the 5 s each case is given to be closed.
  TestServer server("", "", "", Timeouts{.idle = 1000ms, .read = 700ms});
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"no request at all", ""},
      {"idle after a request", "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"a head that never ends", "GET /echo HTTP/1.1\r\nHost: t\r\nX-A: 1\r\n"},
      {"a body that stops", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\n1234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(server.port());
    auto start = std::chrono::steady_clock::now();
    if (!c.sent.empty()) {
      ASSERT_TRUE(conn.Send(c.sent));
    }
    EXPECT_TRUE(conn.WaitClosed(5s));
    // The lower bound catches a server that closes at once. It lies 100 ms under the shorter
    // timeout because the server's clock may have started before this one, which is read after
    // connecting.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  }
  // A client that keeps sending within the timeouts is served.
  HttpConn conn(server.port());
  // Three pauses of 400 ms make 1200 ms, more than either timeout, so this passes only if each
  // request starts the wait anew.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(conn.Send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(conn.Read().status, 200);
  }
}

// A self-signed certificate for loopback TLS.
struct Certificate {
  // Runs the openssl command line tool and drops its output, so a missing tool or a failed run
  // shows only as ok being false. The key is written without a passphrase, as nobody is there to
  // type one.
  Certificate() {
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
        (dir.path() / "key.pem").string() + " -out " + (dir.path() / "cert.pem").string() +
        " > /dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
  std::string cert() const { return (dir.path() / "cert.pem").string(); }
  std::string key() const { return (dir.path() / "key.pem").string(); }
  testkit::TempDir dir;
  bool ok = false;
};

// A TLS client on a blocking socket.
struct TlsClient {
  // No verify mode is set, and OpenSSL's default lets a client accept the self-signed certificate.
  // ok is true once both the connection and the handshake have succeeded.
  explicit TlsClient(int port) : ctx(asio::ssl::context::tls_client), stream(io, ctx) {
    boost::system::error_code ec;
    stream.next_layer().connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
    ok = !ec;
  }
  bool Send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(bytes), ec);
    return !ec;
  }
  // Members are initialised in the order they are declared: io and ctx must stay above stream,
  // which is built from them and destroyed before them.
  asio::io_context io;
  asio::ssl::context ctx;
  asio::ssl::stream<asio::ip::tcp::socket> stream;
  bool ok = false;
};

TEST(HttpDeparture, LeavingCancelsTheRequestWhileItRuns) {
  // Declared before the servers, so it outlives the one that is given its files.
  Certificate cert;
  ASSERT_TRUE(cert.ok);
  TestServer plain;
  TestServer tls("", cert.cert(), cert.key());
  ASSERT_TRUE(plain.ok() && tls.ok());
  const std::string kRequest = "GET /wait HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    const char* name;
    TestServer* server;
    std::function<void(int port)> leave;
  } cases[] = {
      {"end of stream", &plain,
       [&](int port) {
         HttpConn c(port);
         c.Send(kRequest);
         // Gives the handler time to start its wait, so that the departure meets a running
         // request.
         std::this_thread::sleep_for(100ms);
         c.ShutdownWrite();
         // Holds the socket open until the server hangs up, so the server sees an end of stream
         // and not a socket closed outright.
         c.WaitClosed();
       }},
      {"reset", &plain,
       [&](int port) {
         HttpConn c(port);
         c.Send(kRequest);
         std::this_thread::sleep_for(100ms);
         c.Reset();
       }},
      {"end of stream right after the request", &plain,
       [&](int port) {
         HttpConn c(port);
         c.Send(kRequest);
         // Without a pause the end of stream may already be there when the handler starts, so the
         // server must notice it then too.
         c.ShutdownWrite();
         c.WaitClosed();
       }},
      {"TLS close_notify, then the socket closes", &tls,
       [&](int port) {
         TlsClient c(port);
         c.Send(kRequest);
         std::this_thread::sleep_for(100ms);
         SSL_shutdown(c.stream.native_handle());  // sends close_notify, waits for nothing
         c.stream.next_layer().close();
       }},
      {"TLS reset", &tls,
       [&](int port) {
         TlsClient c(port);
         c.Send(kRequest);
         std::this_thread::sleep_for(100ms);
         // Lingering for zero seconds makes close() send a reset, so the TLS stream breaks off
         // without a close_notify.
         c.stream.next_layer().set_option(boost::asio::socket_base::linger(true, 0));
         c.stream.next_layer().close();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A promise gives out one future and takes one value, so each case needs a new one. It is
    // replaced, armed and its future taken before the client starts, or a quick request could
    // finish unseen.
    c.server->seen.cancelled = {};
    c.server->seen.armed = true;
    auto seen = c.server->seen.cancelled.get_future();
    std::thread leaver(c.leave, c.server->port());
    // The handler would wait 5 s; its context is cancelled when the client leaves.
    ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
    // The 10 s above are longer than the handler's own 5 s, so a departure the server missed shows
    // here as false and not as a future that never gets ready.
    EXPECT_TRUE(seen.get());
    leaver.join();
  }
}

TEST(HttpDeparture, PipelinedRequestIsNotADeparture) {
  // The client sends its next request and then has nothing more to say: the next
  // request waits in the socket, or has already been read with the first.
  for (auto gap : {50ms, 0ms}) {
    SCOPED_TRACE(gap.count());
    TestServer server;
    ASSERT_TRUE(server.ok());
    server.seen.armed = true;
    auto seen = server.seen.cancelled.get_future();
    HttpConn conn(server.port());
    // 300 ms outlast the 50 ms gap, so the next request arrives while this one is still running.
    std::string first = "GET /wait?ms=300 HTTP/1.1\r\nHost: t\r\n\r\n";
    std::string next = "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n";
    if (gap.count() > 0) {
      ASSERT_TRUE(conn.Send(first));
      std::this_thread::sleep_for(gap);
      ASSERT_TRUE(conn.Send(next));
    } else {
      // One write, so that a single read on the server can pick up both requests.
      ASSERT_TRUE(conn.Send(first + next));
    }
    // Puts the end of stream behind the second request. The server, watching for a departure
    // during the first, must take the waiting bytes as a sign that the client is still there.
    conn.ShutdownWrite();
    auto res = conn.Read();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "waited");
    // The second request is answered although the client's sending side closed before the first
    // reply.
    EXPECT_EQ(conn.Read().status, 200);
    ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(seen.get());
  }
}

// ParseRequest works on a string, without a connection, and must judge framing, limits and targets
// as the server does.
TEST(HttpParse, BytesAloneGiveTheSameVerdicts) {
  struct Case {
    const char* name;
    std::string raw;
    int want;  // 200: parsed
  } cases[] = {
      {"plain", "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 200},
      {"chunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       200},
      {"head incomplete", "POST /a HTTP/1.1\r\nX: y", 0},
      {"body incomplete", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", 0},
      {"value too large", "GET / HTTP/1.1\r\nX: " + std::string(65534, 'a') + "\r\n\r\n", 431},
      {"target too long", "GET /" + std::string(9 << 10, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"gzip coding", "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"past the body limit",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n",
       413},
      // Request targets: a path from the root, the absolute form, "*" for OPTIONS.
      {"absolute form", "GET http://h:1/a?q HTTP/1.1\r\n\r\n", 200},
      {"asterisk for OPTIONS", "OPTIONS * HTTP/1.1\r\n\r\n", 200},
      {"no leading slash", "POST a/b HTTP/1.1\r\n\r\n", 400},
      {"asterisk for GET", "GET * HTTP/1.1\r\n\r\n", 400},
      {"authority form", "CONNECT h:443 HTTP/1.1\r\n\r\n", 400},
      {"scheme without its slashes", "GET http:h/a HTTP/1.1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 8 bytes lets the 2 byte bodies through. The chunk size "10" is hex for 16, so
    // that case goes past it and gives 413.
    auto r = ParseRequest(c.raw, 8);
    // Text that ends too early is an error without an HTTP status, so the incomplete cases expect
    // 0.
    EXPECT_EQ(r.ok() ? 200 : r.error().CodeIn(platform::ErrorDomain::kHttpStatus), c.want)
        << (r.ok() ? "" : r.error().message);
  }
  auto r = ParseRequest("POST /a?q HTTP/1.1\r\nUserId: u\r\nContent-Length: 2\r\n\r\nab");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->target(), "/a?q");
  // Field names are matched without regard to case: sent as "UserId", found as "userid".
  EXPECT_EQ((*r)["userid"], "u");
  EXPECT_EQ(r->body(), "ab");
}

}  // namespace
}  // namespace platform::http
