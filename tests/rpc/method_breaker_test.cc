// The breaker of each method: which outcomes open it, that calls which never reached a
// backend count too, and that it lets calls through again once its window has moved on.

#include "platform/resilience/breaker.h"
#include "platform/rpc/grpc_reply.h"
#include "tests/rpc/call_path_fixture.h"

namespace platform::rpc {
namespace {

using namespace std::chrono_literals;
using OnConnect = testkit::FakeConn::OnConnect;
using resilience::Breaker;

const std::string kAddr = "127.0.0.1:1001";
const std::string kOpen = "circuit breaker is open";

class MethodBreakerTest : public CallPathTest {
 protected:
  void SetUp() override {
    net_.SetOnConnect(OnConnect::kReady);
    MakeClient({kAddr});
  }

  // Makes `n` calls that the backend answers with `st`; how many reached it. A call kept
  // from it fails with the breaker's own text.
  size_t Reached(int n, Status st) {
    size_t before = net_.started();
    for (int i = 0; i < n; ++i) {
      size_t was = net_.started();
      auto out = Start();
      Poll();
      if (auto c = net_.Latest(kAddr); c && c->active() > 0) {
        c->AnswerOldest(st);
        Poll();
      }
      EXPECT_TRUE(out->done);
      if (net_.started() == was) {
        EXPECT_EQ(out->status.error().message, kOpen);
      }
    }
    return net_.started() - before;
  }
};

TEST_F(MethodBreakerTest, OpensOnlyOnTheFailureCodes) {
  struct Case {
    int code;
    bool opens;
  };
  const Case cases[] = {
      {kDeadlineExceeded, true},
      {kInternal, true},
      {kUnavailable, true},
      {kDataLoss, true},
      {kOk, false},
      {kCanceled, false},
      {kUnknown, false},
      {kInvalidArgument, false},
      {kNotFound, false},
      {kPermissionDenied, false},
      {kResourceExhausted, false},
      {kUnimplemented, false},
      {kUnauthenticated, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(CodeName(c.code));
    Advance(20s);  // a fresh window for each case
    Status st = c.code == kOk ? Status{} : Status(RpcError(c.code, "from the backend"));
    Reached(200, st);
    // Open, about one call in thirty still goes ahead (the draw is random): far fewer
    // than a tenth of a thousand.
    size_t reached = Reached(1000, st);
    if (c.opens) {
      EXPECT_LT(reached, 100u);
    } else {
      EXPECT_EQ(reached, 1000u);
    }
  }
}

TEST_F(MethodBreakerTest, LetsCallsThroughOnceTheWindowHasMovedOn) {
  Status down = RpcError(kUnavailable, "down");
  Reached(200, down);
  ASSERT_LT(Reached(1000, down), 100u);
  Advance(11s);  // past every failure in the window
  EXPECT_EQ(Reached(100, {}), 100u);
}

TEST_F(MethodBreakerTest, CallsThatReachNoBackendCountAsTheirCode) {
  // No connection can be made: every call fails before it has a stream, with
  // Unavailable, which counts as the backend's own Unavailable would.
  net_.SetOnConnect(OnConnect::kRefuse);
  const std::string refused = "rpc error: code = Unavailable desc = connection refused";
  int reached = 0;
  for (int i = 0; i < 1200; ++i) {
    std::string text = Call().error().message;
    if (text != kOpen) {
      ASSERT_EQ(text, refused);
      ++reached;
    }
  }
  EXPECT_GE(reached, Breaker::kMinRequests);
  EXPECT_LT(reached, 150);
  // The backend is back: once the window has moved past the outage every call goes.
  net_.SetOnConnect(OnConnect::kReady);
  Advance(11s);
  EXPECT_EQ(Reached(100, {}), 100u);
}

// A call refused here for a text that is not UTF-8 is no outcome of the backend's: however
// many, they leave the breaker closed for every other call.
TEST_F(MethodBreakerTest, RequestsRefusedForTheirTextDoNotCount) {
  for (int i = 0; i < 500; ++i) {
    auto out = std::make_shared<Outcome>();
    out->request.set_userid("u\xff");
    boost::asio::co_spawn(
        io_,
        [this, out]() -> boost::asio::awaitable<void> {
          out->status = co_await client_->Call(nullptr, *method_, out->request, out->reply);
          out->done = true;
        },
        boost::asio::detached);
    Poll();
    ASSERT_TRUE(out->done);
    ASSERT_EQ(out->status.error().message,
              "rpc error: code = Internal desc = the request has a text field that is not UTF-8");
  }
  EXPECT_EQ(Reached(100, {}), 100u);
}

}  // namespace
}  // namespace platform::rpc
