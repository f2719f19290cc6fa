// The breaker of each method on each io thread: which outcomes open it, and that it lets
// calls through again once its window has moved on.

#include "platform/resilience/breaker.h"
#include "platform/rpc/grpc_reply.h"
#include "tests/rpc/call_path_fixture.h"

namespace platform::rpc {
namespace {

using namespace std::chrono_literals;
using OnConnect = testkit::FakeConn::OnConnect;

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

TEST_F(MethodBreakerTest, CallsThatReachNoBackendCountNeitherWay) {
  // No connection can be made: every call fails before it has a stream, with
  // Unavailable, which would open the breaker had the backend answered it.
  net_.SetOnConnect(OnConnect::kRefuse);
  for (int i = 0; i < 1200; ++i) {
    ASSERT_EQ(Call().error().message, "rpc error: code = Unavailable desc = connection refused");
  }
  // The backend is back: the breaker did not learn from the outage, so every call goes.
  net_.SetOnConnect(OnConnect::kReady);
  Advance(2s);
  EXPECT_EQ(Reached(100, {}), 100u);
}

}  // namespace
}  // namespace platform::rpc
