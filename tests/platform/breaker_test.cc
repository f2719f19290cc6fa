#include "platform/resilience/breaker.h"

#include <gtest/gtest.h>

namespace platform::resilience {
namespace {

TEST(Breaker, OpensOnFailuresAndRecoversWithTime) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Breaker b([&] { return now; });
  for (int i = 0; i < 200; ++i) {
    if (b.Allow()) b.MarkFailure();
  }
  // Each call now goes ahead with a chance of about 1 in 30 (the draw is random): over a
  // thousand, far fewer than a tenth (with only a hundred, ten was sometimes passed).
  int allowed = 0;
  for (int i = 0; i < 1000; ++i) allowed += b.Allow();
  EXPECT_LT(allowed, 100);
  now += std::chrono::seconds(11);  // the window has rolled past every failure
  allowed = 0;
  for (int i = 0; i < 100; ++i) {
    if (b.Allow()) {
      ++allowed;
      b.MarkSuccess();
    }
  }
  EXPECT_EQ(allowed, 100);
}

TEST(Breaker, StaysClosedWhileCallsSucceed) {
  auto now = std::chrono::steady_clock::time_point{};
  Breaker b([&] { return now; });
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(b.Allow());
    b.MarkSuccess();
  }
}

TEST(Breaker, NeverDropsBelowTheFloor) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Breaker b([&] { return now; });
  // One timeout of a quiet route, then a few more: no decision on so little.
  for (int i = 0; i < Breaker::kMinRequests - 1; ++i) {
    ASSERT_TRUE(b.Allow());
    b.MarkFailure();
  }
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(b.Allow()) << i;
  b.MarkFailure();  // the floor is reached: all of them failed
  int allowed = 0;
  for (int i = 0; i < 1000; ++i) allowed += b.Allow();
  EXPECT_LT(allowed, 200);
}

TEST(Breaker, RejectionsAreNotCountedAsFailures) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Breaker b([&] { return now; });
  for (int i = 0; i < Breaker::kMinRequests; ++i) b.MarkFailure();
  int allowed = 0;
  for (int i = 0; i < 10000; ++i) allowed += b.Allow();  // mostly rejected
  EXPECT_LT(allowed, 2000);
  // Twice as many successes as failures close it, however many calls it turned away.
  for (int i = 0; i < 2 * Breaker::kMinRequests; ++i) b.MarkSuccess();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(b.Allow()) << i;
}

TEST(Breaker, ProbesDuringAnOutageCloseItSoonAfter) {
  // Steady traffic of 100 calls a second: 30 s of failures, then the backend is back.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Breaker b([&] { return now; });
  constexpr auto kTick = std::chrono::milliseconds(10);
  int probes = 0;
  for (int i = 0; i < 3000; ++i, now += kTick) {
    if (b.Allow()) {
      ++probes;
      b.MarkFailure();
    }
  }
  EXPECT_GT(probes, Breaker::kMinRequests);  // it keeps probing
  EXPECT_LT(probes, 300);                    // and turns most calls away
  // Well within one window (10 s) of the recovery every call goes through again.
  for (int i = 0; i < 500; ++i, now += kTick) {
    if (b.Allow()) b.MarkSuccess();
  }
  for (int i = 0; i < 500; ++i, now += kTick) {
    ASSERT_TRUE(b.Allow()) << i;
    b.MarkSuccess();
  }
}

}  // namespace
}  // namespace platform::resilience
