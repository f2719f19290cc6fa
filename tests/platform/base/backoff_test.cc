/*
 * Checks a retry delay that grows by a factor up to a cap. Next() returns the current step with
 * jitter and then grows it, Wait() applies jitter without growing, and Reset() returns to the
 * first step. Steps() reads the bare steps, so growth is tested apart from the randomness.
 */
#include "platform/base/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

std::vector<milliseconds> Steps(Backoff b, int n) {
  std::vector<milliseconds> out;
  for (int i = 0; i < n; ++i) {
    // Read before growing, so the first entry is the policy's first step. The cast truncates only
    // the recorded value: at 1.6 the fifth step is 6553.6ms, listed as 6553, and the sixth is
    // 10485.76ms, not 6553 * 1.6 = 10484.8ms.
    out.push_back(duration_cast<milliseconds>(b.step()));
    b.Grow();
  }
  return out;
}

TEST(Backoff, StepsGrowByTheFactorUpToTheCap) {
  struct Case {
    const char* name;
    Backoff::Policy policy;
    std::vector<milliseconds> steps;
  } cases[] = {
      {"doubling", {.first = 1s, .max = 30s}, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {"by 1.6",
       {.first = 1s, .max = 120s, .growth = 1.6, .jitter = 0.2},
       {1000ms, 1600ms, 2560ms, 4096ms, 6553ms, 10485ms, 16777ms, 26843ms, 42949ms, 68719ms,
        109951ms, 120000ms, 120000ms}},
      {"already at the cap", {.first = 5s, .max = 5s}, {5s, 5s, 5s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Steps(Backoff(c.policy), static_cast<int>(c.steps.size())), c.steps);
  }
}

TEST(Backoff, WaitsAreJitteredWithinTheirFractionAndSpreadOut) {
  std::mt19937_64 rng(7);
  for (double jitter : {0.25, 0.2}) {
    SCOPED_TRACE(jitter);
    // With max equal to first the step cannot grow, so all 1000 waits centre on 1s: 750ms to
    // 1250ms for a jitter of 0.25.
    Backoff b({.first = 1s, .max = 1s, .jitter = jitter});
    Backoff::Duration lo = Backoff::Duration::max(), hi = Backoff::Duration::zero();
    for (int i = 0; i < 1000; ++i) {
      auto w = b.Next(rng);
      lo = std::min(lo, w);
      hi = std::max(hi, w);
    }
    EXPECT_GE(lo, duration_cast<Backoff::Duration>(1s * (1 - jitter)));
    EXPECT_LE(hi, duration_cast<Backoff::Duration>(1s * (1 + jitter)));
    // Not all alike: retries that failed together do not come back together.
    EXPECT_GT(hi - lo, duration_cast<Backoff::Duration>(1s * jitter));
  }
  Backoff exact({.first = 3s, .max = 10s, .jitter = 0});
  EXPECT_EQ(exact.Next(), 3s);
  EXPECT_EQ(exact.Next(), 6s);
}

TEST(Backoff, WaitKeepsTheStepAndResetStartsOver) {
  Backoff b({.first = 1s, .max = 30s});
  for (int i = 0; i < 3; ++i) {
    auto w = b.Wait();
    EXPECT_GE(w, 750ms);
    EXPECT_LE(w, 1250ms);
  }
  EXPECT_EQ(b.step(), 1s);
  b.Next();
  b.Next();
  EXPECT_EQ(b.step(), 4s);
  b.Reset();
  EXPECT_EQ(b.step(), 1s);
}

}  // namespace
}  // namespace platform
