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
  int allowed = 0;
  for (int i = 0; i < 100; ++i) allowed += b.Allow();
  EXPECT_LT(allowed, 10);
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

}  // namespace
}  // namespace platform::resilience
