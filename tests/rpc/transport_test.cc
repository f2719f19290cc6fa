// The client's HTTP/2 transport in-process: real gRPC C++ servers (the fake backend) and
// a misbehaving server, with calls awaited on io threads as the routes await them.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <regex>
#include <thread>

#include "platform/log/log.h"
#include "platform/rpc/client.h"
#include "rpc/tnbase/tnbase.h"
#include "tests/fixtures/fake_backend.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/raw_h2_server.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::Result;

// One io thread, as the service runs them.
class IoThread {
 public:
  // Members are built in declaration order, so io_ and the work guard exist before the thread
  // enters run(). Without the guard run() would return at once for lack of work, and coroutines
  // spawned later would never start.
  IoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    // Dropping the guard alone would still let run() wait for pending operations; stop() makes it
    // return once the handler in progress is done. The join comes before the members are
    // destroyed, so io_ is not torn down under a running thread.
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

  // Runs `f` as a coroutine on the io thread and waits (bounded) for its result.
  template <class T>
  T Run(std::function<asio::awaitable<T>()> f, std::chrono::seconds limit = 15s) {
    // The caller blocks while the io thread fills the promise, so Run must not be called from the
    // io thread itself: the coroutine could not start and the wait would time out. Several other
    // threads may call it at once, each with a promise of its own.
    std::promise<T> p;
    auto fut = p.get_future();
    // co_spawn keeps the lambda, and with it the copy of `f`, alive while the coroutine runs; only
    // `p` is held by reference. An exception out of `f` is dropped by asio::detached, which leaves
    // the promise unset and ends in the timeout below.
    asio::co_spawn(
        io_, [&p, f]() -> asio::awaitable<void> { p.set_value(co_await f()); }, asio::detached);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      // Returning here would destroy `p` while the coroutine may still set it, so a hang ends the
      // whole test binary and not just one test.
      std::abort();
    }
    return fut.get();
  }

 private:
  // Declared first, io_ is destroyed last, after the guard and the thread that refer to it. The
  // hint 1 tells asio to expect a single thread in run().
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Each MakeClient overload holds one of these as a function-local static, so the log level is set
// before that overload makes its first client and is not set again on later calls.
struct Quiet {
  Quiet() {
    platform::config::LogConf log;
    log.Mode = "console";
    log.Level = "severe";
    (void)platform::log::Setup(log);
  }
};

// Takes a whole configuration, for tests that set Target instead of Endpoints. When Create fails,
// the test is marked failed but goes on, with a null pointer that the caller has to check before
// using it.
std::shared_ptr<platform::rpc::Client> MakeClient(platform::config::RpcClientConf conf) {
  static Quiet quiet;
  auto c = platform::rpc::Client::Create(conf);
  EXPECT_TRUE(c) << c.error().message;
  return c ? *c : nullptr;
}

// The 2000 ms default is what the time_left window in EveryMethodRoundTrips is written against;
// changing one means changing the other.
std::shared_ptr<platform::rpc::Client> MakeClient(const std::string& address,
                                                  int64_t timeout_ms = 2000,
                                                  bool non_block = false) {
  static Quiet quiet;
  platform::config::RpcClientConf conf;
  conf.Endpoints = {address};
  conf.Timeout = timeout_ms;
  conf.NonBlock = non_block;
  conf.App = "app1";
  conf.Token = "t1";
  auto c = platform::rpc::Client::Create(conf);
  EXPECT_TRUE(c) << c.error().message;
  return c ? *c : nullptr;
}

// Builds a new context per call, so cancelling one leaves other calls alone. The ids are fixed
// because EveryMethodRoundTrips looks for this trace id, and for a span id other than this one, in
// the traceparent header.
platform::ContextPtr Ctx() {
  auto ctx = std::make_shared<platform::Context>();
  ctx->trace_id = "0123456789abcdef0123456789abcdef";
  ctx->span_id = "0123456789abcdef";
  ctx->sampled = true;
  return ctx;
}

// One ShowSearch call's outcome: the error's code and text, or "" and the reply's err_msg.
struct Outcome {
  // Zero stands for a reply; otherwise it is the gRPC status number, such as 4 for
  // DeadlineExceeded or 14 for Unavailable.
  int code = 0;
  std::string text;
};

// The default argument is evaluated on each call, so calls do not share a context. `cli` may be
// captured by reference because Run blocks until the coroutine is done, and the request lives in
// the coroutine's frame across the await.
Outcome ShowSearch(IoThread& t, tnbase::Tnbase& cli, platform::ContextPtr ctx = Ctx()) {
  return t.Run<Outcome>([&cli, ctx]() -> asio::awaitable<Outcome> {
    tncol::ShowSearchReq req;
    req.set_userid("u1");
    auto r = co_await cli.ShowSearch(ctx, req);
    if (!r)
      co_return Outcome{r.error().CodeIn(platform::ErrorDomain::kGrpcStatus), r.error().message};
    co_return Outcome{0, r->err_msg()};
  });
}

// The status text of a reply: Included names it differently.
std::string Message(const tncol::IncludedResp& r) { return r.error_msg(); }
template <class Reply>
std::string Message(const Reply& r) {
  // Overload resolution prefers the plain function above for IncludedResp, so this body is not
  // instantiated for the one reply type that has no err_msg(), and CALL can use the same
  // expression for each method.
  return r.err_msg();
}

// TNBASE_METHODS is expanded three times: to script the replies, to make the calls and to check
// them. The calls run one after another in the list's order, which is why a single index pairs
// got[i] with calls[i] in CHECK.
TEST(RpcTransport, EveryMethodRoundTrips) {
  testkit::FakeBackend backend;
  auto client = MakeClient(backend.address());
  auto cli = tnbase::NewTnbase(client);
  IoThread t;
#define SCRIPT(Method, Req, Res) backend.Set(#Method, {"err_msg: \"" #Method " ok\""});
  // Included has no err_msg; its reply is checked by its own field below.
  TNBASE_METHODS(SCRIPT)
#undef SCRIPT
  backend.Set("Included", {"error_msg: \"Included ok\""});
  std::vector<std::string> got;
// The method's name goes into appid so that CHECK can find it in the request the backend recorded,
// which ties each request to its own method. A failed call pushes its error text, so `got` still
// gains one entry per method.
#define CALL(Method, Req, Res)                                             \
  got.push_back(t.Run<std::string>([&]() -> asio::awaitable<std::string> { \
    tncol::Req req;                                                        \
    req.set_appid("深圳" #Method);                                         \
    auto r = co_await cli->Method(Ctx(), req);                             \
    if (!r) co_return r.error().message;                                   \
    co_return Message(*r);                                                 \
  }));
  TNBASE_METHODS(CALL)
#undef CALL
  auto calls = backend.Calls();
  // An ASSERT, because CHECK indexes `calls` without looking at its size. Adding a method to the
  // list changes this number.
  ASSERT_EQ(calls.size(), 12u);
  size_t i = 0;
// time_left is what the backend saw of the client's 2000 ms: above 1000 ms shows the deadline was
// sent and not much of it lost, and the upper bound leaves 20 ms of tolerance. The regex accepts
// any span id, so the EXPECT_NE is what proves the caller's own span id was not passed on.
#define CHECK(Method, Req, Res)                                                       \
  {                                                                                   \
    SCOPED_TRACE(#Method);                                                            \
    EXPECT_EQ(got[i], #Method " ok");                                                 \
    EXPECT_EQ(calls[i].method, "/tncol.tnbase/" #Method);                             \
    EXPECT_NE(calls[i].request.find(#Method), std::string::npos) << calls[i].request; \
    EXPECT_EQ(calls[i].metadata.find("app")->second, "app1");                         \
    EXPECT_EQ(calls[i].metadata.find("token")->second, "t1");                         \
    /* the request's trace, the call's own span under it, the trace's sampled flag */ \
    EXPECT_TRUE(std::regex_match(calls[i].metadata.find("traceparent")->second,       \
                                 std::regex("00-0123456789abcdef0123456789abcdef-"    \
                                            "[0-9a-f]{16}-01")))                      \
        << calls[i].metadata.find("traceparent")->second;                             \
    EXPECT_NE(calls[i].metadata.find("traceparent")->second,                          \
              "00-0123456789abcdef0123456789abcdef-0123456789abcdef-01");             \
    EXPECT_GT(calls[i].time_left, 1000ms);                                            \
    EXPECT_LE(calls[i].time_left, 2020ms);                                            \
    ++i;                                                                              \
  }
  TNBASE_METHODS(CHECK)
#undef CHECK
}

TEST(RpcTransport, StatusesFromTheBackend) {
  testkit::FakeBackend backend;
  auto client = MakeClient(backend.address());
  auto cli = tnbase::NewTnbase(client);
  IoThread t;
  // `code` and `message` are what the backend is told to answer, `text` the whole error string
  // expected from the client. gRPC percent-encodes non-ASCII bytes and '%' in the status message,
  // so the InvalidArgument row matches only if the client decodes them again.
  struct Case {
    int code;
    std::string message;
    std::string text;
  } cases[] = {
      {5, "nf", "rpc error: code = NotFound desc = nf"},
      {3, "参数错误 100% {\"a\"}",
       "rpc error: code = InvalidArgument desc = 参数错误 100% {\"a\"}"},
      {14, "down", "rpc error: code = Unavailable desc = down"},
      {16, "", "rpc error: code = Unauthenticated desc = "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    backend.Set("ShowSearch", {"", c.code, c.message});
    auto o = ShowSearch(t, *cli);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.text, c.text);
  }
  // A method the server does not know: a trailers-only reply.
  auto& nope = client->Register("/tncol.tnbase/Nope");
  // Goes through Client::Call with a method registered by hand, since the generated client has no
  // call for a name the server does not know. A success would give the default Outcome with code 0
  // and fail the check for 12.
  auto o = t.Run<Outcome>([&]() -> asio::awaitable<Outcome> {
    tncol::ShowSearchReq req;
    tncol::ShowSearchRes res;
    auto st = co_await client->Call(Ctx(), nope, req, res);
    co_return st
        ? Outcome{}
        : Outcome{st.error().CodeIn(platform::ErrorDomain::kGrpcStatus), st.error().message};
  });
  EXPECT_EQ(o.code, 12);
  // rfind with position 0 tests for a prefix. The text after "desc = " is the server library's own
  // wording and is left unchecked.
  EXPECT_EQ(o.text.rfind("rpc error: code = Unimplemented desc = ", 0), 0u) << o.text;
}

// The backend is told to wait 3000 ms while the client gives up after 300 ms, or after 100 ms when
// cancelled. The 1500 ms bounds lie between, so passing them shows the client did not wait for the
// reply.
TEST(RpcTransport, DeadlineAndCancellationReachTheServer) {
  testkit::FakeBackend backend;
  auto client = MakeClient(backend.address(), 300);
  auto cli = tnbase::NewTnbase(client);
  IoThread t;
  backend.Set("ShowSearch", {"", 0, "", 3000ms});
  auto start = std::chrono::steady_clock::now();
  auto o = ShowSearch(t, *cli);
  EXPECT_EQ(o.code, 4);
  EXPECT_EQ(o.text, "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  // The request's context cancelled while the call waits (another method: the breaker of
  // ShowSearch has just seen a failure).
  auto ctx = Ctx();
  // The timer fires on the io thread, the same one the call is awaited on. At 100 ms it comes
  // before the 300 ms deadline, so the outcome must be Canceled (1) and not DeadlineExceeded (4).
  asio::steady_timer timer(t.io());
  timer.expires_after(100ms);
  timer.async_wait([ctx](auto) { ctx->Cancel(); });
  backend.Set("List", {"", 0, "", 3000ms});
  start = std::chrono::steady_clock::now();
  o = t.Run<Outcome>([&cli, ctx]() -> asio::awaitable<Outcome> {
    auto r = co_await cli->List(ctx, tncol::ListReq());
    co_return r ? Outcome{}
                : Outcome{r.error().CodeIn(platform::ErrorDomain::kGrpcStatus), r.error().message};
  });
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.text, "rpc error: code = Canceled desc = context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);  // not the backend's 3 s

  // Both reached the server: its handlers stopped waiting.
  for (int i = 0; i < 100 && backend.Cancelled() < 2; ++i) std::this_thread::sleep_for(20ms);
  // The server learns of a cancellation after the client has already returned, so the loop above
  // polls for up to 100 × 20 ms = 2 s before the count is checked.
  EXPECT_EQ(backend.Cancelled(), 2);
}

TEST(RpcTransport, BackendRestartAndGracefulShutdown) {
  auto backend = std::make_unique<testkit::FakeBackend>();
  // Read while the server is up: the client keeps dialling this address, so the replacement server
  // further down has to listen on the same port.
  int port = backend->port();
  auto client = MakeClient(backend->address());
  auto cli = tnbase::NewTnbase(client);
  IoThread t;
  EXPECT_EQ(ShowSearch(t, *cli).code, 0);

  // Calls in flight when the server shuts down gracefully finish.
  backend->Set("ShowSearch", {"err_msg: \"slow\"", 0, "", 300ms});
  std::vector<std::future<Outcome>> flying;
  for (int i = 0; i < 8; ++i) {
    // Each call blocks a thread of its own in Run, while the eight coroutines interleave on the
    // one io thread.
    flying.push_back(std::async(std::launch::async, [&] { return ShowSearch(t, *cli); }));
  }
  // Gives the calls time to reach the server. Their handlers take 300 ms, so the shutdown starts
  // with about 200 ms of work still to do.
  std::this_thread::sleep_for(100ms);
  // Stop gets its own thread so that the futures can be collected while the shutdown is in
  // progress. The join below makes sure the server is down before the outage loop starts.
  std::thread stopper([&] { backend->Stop(3000ms); });
  for (auto& f : flying) {
    auto o = f.get();
    EXPECT_EQ(o.code, 0) << o.text;
  }
  stopper.join();

  // While it is down, calls fail at once: Unavailable, and once the method's breaker has
  // counted enough of those, its own refusal.
  const std::string open = "circuit breaker is open";
  auto start = std::chrono::steady_clock::now();
  int unavailable = 0;
  for (int i = 0; i < 200; ++i) {
    auto o = ShowSearch(t, *cli);
    if (o.text == open) continue;
    EXPECT_EQ(o.code, 14) << o.text;
    ++unavailable;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // At least 20 calls must have been tried for real, so the breaker may not open after a few
  // failures; fewer than 200 means it refused at least one.
  EXPECT_GE(unavailable, 20);
  EXPECT_LT(unavailable, 200);

  // Back on the same port: calls succeed again without a new client, every one of them
  // once the outage has left the breaker's window (10 s).
  backend.reset();
  // The reset above comes first on purpose: a plain assignment would construct the new server on
  // this port before destroying the old one.
  backend = std::make_unique<testkit::FakeBackend>(port);
  int in_a_row = 0;
  // Twenty seconds leave room for the breaker's 10 s window to pass and for fifty successes in a
  // row after it; a single refusal or failure starts the count again.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (in_a_row < 50 && std::chrono::steady_clock::now() < until) {
    auto o = ShowSearch(t, *cli);
    // The breaker's refusal is recognised by its text, so the count does not depend on which
    // number CodeIn gives for an error that is no gRPC status.
    if (o.code == 0 && o.text != open) {
      ++in_a_row;
    } else {
      in_a_row = 0;
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_EQ(in_a_row, 50);
}

TEST(RpcTransport, OversizedReplyAndStreamLimit) {
  testkit::FakeBackend backend(testkit::BackendOptions{0, 2});
  auto client = MakeClient(backend.address());
  auto cli = tnbase::NewTnbase(client);
  IoThread t;
  // 5 << 20 is 5,242,880 bytes of text, more than the 4 MiB that gRPC commonly allows for a
  // received message.
  backend.Set("ShowSearch", {"err_msg: \"" + std::string(5 << 20, 'x') + "\""});
  auto o = ShowSearch(t, *cli);
  EXPECT_EQ(o.code, 8);
  EXPECT_EQ(o.text.rfind("rpc error: code = ResourceExhausted desc = grpc: received message "
                         "larger than max (",
                         0),
            0u)
      << o.text.substr(0, 200);

  // Sixteen calls, the server takes two per connection: more connections, all served.
  backend.Set("ShowSearch", {"err_msg: \"ok\"", 0, "", 100ms});
  auto results = t.Run<std::vector<Outcome>>([&]() -> asio::awaitable<std::vector<Outcome>> {
    auto ex = co_await asio::this_coro::executor;
    auto out = std::make_shared<std::vector<Outcome>>(16);
    // A plain int is enough: the sixteen coroutines and their parent run on the same io thread.
    auto left = std::make_shared<int>(16);
    // The timer serves as an event: it never expires, and the last call to finish cancels it. A
    // cancel with no wait pending would be lost, but the calls need a network round trip first,
    // and by then the parent has suspended in async_wait.
    asio::steady_timer done(ex, asio::steady_timer::time_point::max());
    for (int i = 0; i < 16; ++i) {
      asio::co_spawn(
          ex,
          [&, i, out, left]() -> asio::awaitable<void> {
            tncol::ShowSearchReq req;
            auto r = co_await cli->ShowSearch(Ctx(), req);
            (*out)[i] = r ? Outcome{0, r->err_msg()}
                          : Outcome{r.error().CodeIn(platform::ErrorDomain::kGrpcStatus),
                                    r.error().message};
            if (--*left == 0) done.cancel();
          },
          asio::detached);
    }
    // Cancelling completes the wait with an error. as_tuple hands it back as a value, where plain
    // use_awaitable would throw.
    co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return *out;
  });
  for (const auto& r : results) EXPECT_EQ(r.text, "ok");
  // More than two handlers at once is possible only over a second connection. The bound of eight
  // corresponds to four connections at two streams each.
  EXPECT_GT(backend.MaxConcurrent(), 2);
  EXPECT_LE(backend.MaxConcurrent(), 8);
}

TEST(RpcTransport, InvalidUtf8IsRefusedBeforeTheBackend) {
  testkit::FakeBackend backend;
  auto client = MakeClient(backend.address());
  auto cli = tnbase::NewTnbase(client);
  IoThread t;
  for (int i = 0; i < 200; ++i) {
    auto o = t.Run<Outcome>([&]() -> asio::awaitable<Outcome> {
      tncol::BCActionReq req;
      req.add_bids("ok");
      // The bytes 0xff and 0xfe occur nowhere in UTF-8. They sit in the second element, so a check
      // that looked only at the first would let the request through.
      req.add_bids(std::string("bad \xff\xfe"));
      auto r = co_await cli->BCAction(Ctx(), req);
      co_return r
          ? Outcome{}
          : Outcome{r.error().CodeIn(platform::ErrorDomain::kGrpcStatus), r.error().message};
    });
    ASSERT_EQ(o.code, 13);
    ASSERT_EQ(o.text,
              "rpc error: code = Internal desc = the request has a text field that is not UTF-8");
  }
  EXPECT_TRUE(backend.Calls().empty());
  // None of them counted against the breaker.
  auto r = t.Run<std::string>([&]() -> asio::awaitable<std::string> {
    // The same method as the refused calls, because breakers are kept per method: had the 200
    // refusals counted as failures, this call could be refused too. An empty string means the call
    // succeeded.
    tncol::BCActionReq req;
    req.add_bids("深圳");
    auto r = co_await cli->BCAction(Ctx(), req);
    co_return r ? "" : r.error().message;
  });
  EXPECT_EQ(r, "");
}

TEST(RpcTransport, TargetForms) {
  testkit::FakeBackend tcp;
  testkit::TempDir dir;
  testkit::BackendOptions o;
  // `dir` is declared before `local`, so the directory holding the socket is removed only after
  // that server is gone.
  o.unix_path = (dir.path() / "backend.sock").string();
  testkit::FakeBackend local(o);
  tcp.Set("ShowSearch", {"err_msg: \"tcp\""});
  local.Set("ShowSearch", {"err_msg: \"unix\""});
  std::string port = std::to_string(tcp.port());
  // The two backends give different replies, so the reply shows which one a target led to.
  struct Case {
    std::string target;
    std::string reply;
  } cases[] = {
      {"dns:///localhost:" + port, "tcp"}, {"ipv4:127.0.0.1:" + port, "tcp"},
      {"127.0.0.1:" + port, "tcp"},        {"localhost:" + port, "tcp"},
      {"unix:" + o.unix_path, "unix"},
  };
  IoThread t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    platform::config::RpcClientConf conf;
    conf.Target = c.target;
    auto client = MakeClient(conf);
    ASSERT_TRUE(client);
    EXPECT_EQ(ShowSearch(t, *tnbase::NewTnbase(client)).text, c.reply);
  }
  platform::config::RpcClientConf conf;
  // Create is called directly because MakeClient would report the expected failure as a test
  // failure. A scheme the client does not support must be refused at creation, not at the first
  // call.
  conf.Target = "xds:///tncol";
  auto bad = platform::rpc::Client::Create(conf);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unsupported target scheme \"xds\" in xds:///tncol");
}

TEST(RpcTransport, CallsFromSeveralIoThreads) {
  testkit::FakeBackend backend;
  backend.Set("ShowSearch", {"err_msg: \"ok\""});
  auto client = MakeClient(backend.address());
  auto cli = tnbase::NewTnbase(client);
  IoThread a, b;
  for (int i = 0; i < 20; ++i) {
    // Odd turns run on `a`, even ones on `b`, so one client and its connections serve coroutines
    // awaited on two different io contexts.
    EXPECT_EQ(ShowSearch(i % 2 ? a : b, *cli).text, "ok");
  }
}

TEST(RpcTransport, MisbehavingServers) {
  testkit::RawH2Server server;
  tncol::ShowSearchRes good;
  good.set_err_msg("fine");
  // A gRPC frame is one flag byte, a four-byte big-endian length and the message. The faulty rows
  // below alter one of these parts or the number of frames.
  std::string good_frame = testkit::GrpcFrame(good.SerializeAsString());
  testkit::RawReply ok;
  ok.body = good_frame;
  server.Set(ok);
  IoThread t;

  auto raw = [](std::string bytes) {
    testkit::RawReply r;
    r.raw = true;
    r.raw_bytes = std::move(bytes);
    return r;
  };
  // Applies a change to a copy of the good reply, so each row states only what is wrong with it.
  auto h2 = [&](std::function<void(testkit::RawReply&)> change) {
    testkit::RawReply r = ok;
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    testkit::RawReply reply;
    int code;
    std::string text;  // the start of the error's text
    // Says what must happen to the connection: false when the reply was a well-formed error and
    // the connection stays in use, true when the client has to give it up.
    bool new_connection;
  } cases[] = {
      {"HTTP/1.1", raw("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"), 14,
       "rpc error: code = Unavailable desc = ", true},
      {"closes at once", raw(""), 14, "rpc error: code = Unavailable desc = ", true},
      {"garbage", raw(std::string(64, '\x17') + "garbage"), 14,
       "rpc error: code = Unavailable desc = ", true},
      {"wrong content-type", h2([](auto& r) {
         r.headers = {{":status", "200"}, {"content-type", "text/html"}};
       }),
       2,
       "rpc error: code = Unknown desc = transport: received unexpected content-type "
       "\"text/html\"",
       true},
      {"HTTP 503", h2([](auto& r) {
         r.headers = {{":status", "503"}};
         r.body = "busy";
         r.trailers = false;
       }),
       14,
       "rpc error: code = Unavailable desc = unexpected HTTP status code received from "
       "server: 503",
       false},
      {"HTTP 404", h2([](auto& r) {
         r.headers = {{":status", "404"}};
         r.body.clear();
         r.trailers = false;
       }),
       12, "rpc error: code = Unimplemented desc = unexpected HTTP status code", false},
      {"message not protobuf", h2([](auto& r) { r.body = testkit::GrpcFrame("\xff\xff\xff"); }), 13,
       "rpc error: code = Internal desc = the backend's reply does not decode", false},
      {"length prefix past the data",
       h2([&](auto& r) { r.body = testkit::GrpcFrame(good.SerializeAsString(), 1000); }), 13,
       "rpc error: code = Internal desc = grpc: truncated reply message", true},
      {"no trailers", h2([](auto& r) { r.trailers = false; }), 13,
       "rpc error: code = Internal desc = server closed the stream without sending trailers", true},
      {"two messages", h2([&](auto& r) { r.body = good_frame + good_frame; }), 13,
       "rpc error: code = Internal desc = grpc: received more than one reply message", true},
      {"compressed frame",
       h2([&](auto& r) { r.body = testkit::GrpcFrame(good.SerializeAsString(), -1, true); }), 13,
       "rpc error: code = Internal desc = grpc: compressed flag set", true},
      {"huge header block", h2([](auto& r) {
         r.headers.push_back({"x-filler", std::string(20000, 'a')});
       }),
       13, "rpc error: code = Internal desc = header list of the reply exceeds", true},
      {"error status, encoded message", h2([](auto& r) {
         r.body.clear();
         // The percent-encoded bytes decode to 拒绝 and "%25" to a single '%', which gives "拒绝 50%".
         r.trailer_list = {{"grpc-status", "7"}, {"grpc-message", "%E6%8B%92%E7%BB%9D 50%25"}};
       }),
       7, "rpc error: code = PermissionDenied desc = 拒绝 50%", false},
      {"trailers only", h2([](auto& r) {
         // The status arrives in the only header block and no trailers follow. This must be read
         // as NotFound, not as the "no trailers" fault above.
         r.body.clear();
         r.trailers = false;
         r.headers.push_back({"grpc-status", "5"});
         r.headers.push_back({"grpc-message", "gone"});
       }),
       5, "rpc error: code = NotFound desc = gone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case with a client of its own, so that the breaker starts afresh.
    server.Set(c.reply);
    auto client = MakeClient(server.address(), 2000, /*non_block=*/true);
    auto cli = tnbase::NewTnbase(client);
    // Taken before the first call. The checks below expect one connection more after an error
    // reply and two more after a fault.
    int base = server.connections();
    auto start = std::chrono::steady_clock::now();
    auto o = ShowSearch(t, *cli);
    EXPECT_EQ(o.code, c.code) << o.text;
    EXPECT_EQ(o.text.rfind(c.text, 0), 0u) << o.text;
    // Below the client's 2000 ms timeout, so the error must come from the reply itself and not
    // from the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

    // Afterwards a good reply comes through: on the same connection when the reply was
    // only an error, on a new one (made by itself, at once or after a second's back-off)
    // after a fault. Another method, with a breaker of its own.
    server.Set(ok);
    if (c.new_connection) {
      // Polls for up to 300 × 10 ms = 3 s, enough for the one-second back-off. The further 100 ms
      // then give a surplus third connection time to show up before the exact count is checked.
      for (int i = 0; i < 300 && server.connections() < base + 2; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(server.connections(), base + 2);
    }
    auto& after = client->Register("/tncol.tnbase/After");
    auto a = t.Run<Outcome>([&]() -> asio::awaitable<Outcome> {
      tncol::ShowSearchReq req;
      tncol::ShowSearchRes res;
      auto st = co_await client->Call(Ctx(), after, req, res);
      co_return st
          ? Outcome{0, res.err_msg()}
          : Outcome{st.error().CodeIn(platform::ErrorDomain::kGrpcStatus), st.error().message};
    });
    EXPECT_EQ(a.text, "fine");
    if (!c.new_connection) {
      EXPECT_EQ(server.connections(), base + 1);
    }
  }
}

}  // namespace
