// Reconnecting to an address that cannot be reached: the wait grows, is capped, and
// starts over once a connection has worked.

#include "tests/rpc/call_path_fixture.h"

namespace platform::rpc {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

const std::string kAddr = "127.0.0.1:1001";

class BackoffTest : public CallPathTest {
 protected:
  void SetUp() override {
    MakeClient({kAddr});
    // A call starts the first attempt; it fails when the attempt does.
    auto first = Start();
    Poll();
    ASSERT_EQ(Attempts(), 1u);
    Latest()->Fail("connection refused");
    Poll();
    ASSERT_TRUE(first->done);
    EXPECT_EQ(first->status.error().message,
              "rpc error: code = Unavailable desc = connection refused");
  }

  size_t Attempts() { return net_.To(kAddr).size(); }
  std::shared_ptr<testkit::FakeConn> Latest() { return net_.Latest(kAddr); }

  // The next attempt comes within a fifth of `base` either way of it (the jitter), not
  // before; it is then refused.
  void ExpectRetryAfter(milliseconds base) {
    size_t before = Attempts();
    auto early = duration_cast<milliseconds>(base * 0.8) - 5ms;
    Advance(early);
    ASSERT_EQ(Attempts(), before) << "retried before " << early.count() << " ms";
    Advance(duration_cast<milliseconds>(base * 1.2) + 5ms - early);
    ASSERT_EQ(Attempts(), before + 1) << "no retry within " << base.count() << " ms +-20%";
    Latest()->Fail("connection refused");
    Poll();
  }
};

TEST_F(BackoffTest, GrowsFromASecondUpToTwoMinutes) {
  // 1 s, then 1.6 times the last, up to 120 s.
  const milliseconds bases[] = {1000ms,  1600ms,  2560ms,  4096ms,   6553ms,   10485ms, 16777ms,
                                26843ms, 42949ms, 68719ms, 109951ms, 120000ms, 120000ms};
  for (auto base : bases) {
    SCOPED_TRACE(base.count());
    ExpectRetryAfter(base);
  }
}

TEST_F(BackoffTest, StartsOverOnceAConnectionWorked) {
  ExpectRetryAfter(1000ms);
  ExpectRetryAfter(1600ms);
  // The next attempt works; when that connection breaks, another is tried at once.
  Advance(3100ms);
  ASSERT_EQ(Attempts(), 4u);
  Latest()->BecomeReady();
  Poll();
  Latest()->Fail("connection reset");
  Poll();
  ASSERT_EQ(Attempts(), 5u);
  Latest()->Fail("connection refused");
  Poll();
  ExpectRetryAfter(1000ms);
}

TEST_F(BackoffTest, CallsMeanwhileFailAtOnceAndTryAgainAfterASecond) {
  for (auto base : {1000ms, 1600ms, 2560ms, 4096ms}) ExpectRetryAfter(base);
  // The back-off is now over 5 s. A call within it does not wait: it fails with the
  // last attempt's error.
  Advance(100ms);
  EXPECT_EQ(Call().error().message, "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(Attempts(), 5u);
  // A second after the last attempt, a call tries again itself and waits for it.
  Advance(900ms);
  auto out = Start();
  Poll();
  ASSERT_EQ(Attempts(), 6u);
  Latest()->BecomeReady();
  Latest()->AnswerAll({});
  Poll();
  ASSERT_TRUE(out->done);
  EXPECT_TRUE(out->status) << out->status.error().message;
}

}  // namespace
}  // namespace platform::rpc
