#include "platform/resilience/breaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

// The window holds the last 40 spans of 250 ms: failures count until the span 40 after
// theirs begins, and not a moment longer.
TEST(Breaker, FailuresLeaveWithTheirSpan) {
  auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto now = start;
  Breaker b([&] { return now; });
  for (int i = 0; i < 30; ++i) b.MarkFailure();
  now = start + std::chrono::milliseconds(9999);  // the 40th span: still inside
  int allowed = 0;
  for (int i = 0; i < 1000; ++i) allowed += b.Allow();
  EXPECT_LT(allowed, 100);
  now = start + std::chrono::seconds(10);  // the 41st: the failures have left
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(b.Allow()) << i;
}

// One breaker for calls from several threads, without a lock: every outcome counts, from
// whichever thread it comes, and all of them see it open.
TEST(Breaker, SharedByThreads) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 5000;
  struct Case {
    const char* name;
    int failing_threads;  // the others' calls succeed
    bool opens;
  } cases[] = {
      {"a quarter failing, which the breaker lets by", 1, false},
      {"all failing", kThreads, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::atomic<int64_t> reads{0};
    // Time moves a little with every reading, as it does for calls in flight.
    Breaker b([&] { return start + std::chrono::microseconds(reads.fetch_add(1) / 4); });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&b, fails = t < c.failing_threads] {
        for (int i = 0; i < kCalls; ++i) {
          if (!b.Allow()) continue;
          if (fails) {
            b.MarkFailure();
          } else {
            b.MarkSuccess();
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    int allowed = 0;
    for (int i = 0; i < 1000; ++i) allowed += b.Allow();
    if (c.opens) {
      EXPECT_LT(allowed, 100);
    } else {
      EXPECT_EQ(allowed, 1000);
    }
  }
}

}  // namespace
}  // namespace platform::resilience
