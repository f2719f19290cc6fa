#include "platform/base/stop.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Runs `sleep` on a thread of its own; its outcome, or nothing when it has not returned
// within `bound`. The sleeps here last a minute: only a stop can end them within it.
template <class F>
std::optional<bool> Within(std::chrono::seconds bound, F sleep, const std::function<void()>& then) {
  auto done = std::async(std::launch::async, sleep);
  then();
  if (done.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return done.get();
}

TEST(StopSignal, StopEndsASleepInProgressAndLaterOnesAtOnce) {
  StopSignal s;
  EXPECT_FALSE(s.stopped());
  auto woke = Within(
      10s, [&] { return s.SleepFor(1min); },
      [&] {
        std::this_thread::sleep_for(50ms);  // most likely asleep by now; either way it must end
        s.Stop();
      });
  ASSERT_TRUE(woke.has_value()) << "the sleep outlived the stop";
  EXPECT_TRUE(*woke);
  EXPECT_TRUE(s.stopped());
  EXPECT_TRUE(s.SleepFor(1min));
  EXPECT_TRUE(s.SleepUntil(StopClock::now() + 1h));
  s.Stop();  // again: nothing more happens
}

TEST(StopSignal, TimeRunsOutWithoutAStop) {
  StopSignal s;
  EXPECT_FALSE(s.SleepFor(10ms));
  EXPECT_FALSE(s.SleepUntil(StopClock::now() - 1s));  // a time already past
  EXPECT_FALSE(SleepFor(10ms, std::stop_token{}));    // a token that never stops
}

TEST(SleepUntil, EitherOfTwoTokensEndsIt) {
  for (int which : {0, 1}) {
    SCOPED_TRACE(which);
    std::stop_source caller, cancel;
    auto woke = Within(
        10s, [&] { return SleepFor(1min, caller.get_token(), cancel.get_token()); },
        [&] { (which == 0 ? caller : cancel).request_stop(); });
    ASSERT_TRUE(woke.has_value());
    EXPECT_TRUE(*woke);
  }
}

}  // namespace
}  // namespace platform
