#include "platform/base/held_back.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

const HeldBack::Clock::time_point kStart = HeldBack::Clock::time_point{} + 1h;

TEST(HeldBack, FirstLineAtOnceThenOncePerPeriodWithWhatItStandsFor) {
  HeldBack h(1min);
  EXPECT_EQ(h.Occurred(kStart), 1);
  // Within the period: held back and counted.
  for (auto at : {1s, 10s, 59s}) EXPECT_EQ(h.Occurred(kStart + at), std::nullopt);
  EXPECT_EQ(h.pending(), 3);
  // Nothing new: nothing is due, even after the period.
  HeldBack quiet(1min);
  EXPECT_EQ(quiet.Due(kStart + 1h), std::nullopt);
  // The next occurrence after the period carries the three held back and itself.
  EXPECT_EQ(h.Occurred(kStart + 1min), 4);
  EXPECT_EQ(h.pending(), 0);
  // A new period started with that line.
  EXPECT_EQ(h.Occurred(kStart + 1min + 30s), std::nullopt);
  EXPECT_EQ(h.Due(kStart + 2min), 1);
}

TEST(HeldBack, ExpireSaysWhatWasHeldBackAndResetDropsIt) {
  HeldBack h(1min);
  ASSERT_EQ(h.Occurred(kStart), 1);
  h.Count(5);
  EXPECT_EQ(h.Due(kStart + 1s), std::nullopt);
  h.Expire();  // at a stop: due at once
  EXPECT_EQ(h.Due(kStart + 2s), 5);

  h.Count(2);
  h.Reset();  // the repeats ended and need not be said
  EXPECT_EQ(h.pending(), 0);
  EXPECT_EQ(h.Due(kStart + 3s), std::nullopt);
  EXPECT_EQ(h.Occurred(kStart + 4s), 1);  // the next one is written at once, on its own
}

TEST(HeldBack, SinceLastReportWording) {
  EXPECT_EQ(SinceLastReport(1), " (once since the last report)");
  EXPECT_EQ(SinceLastReport(7), " (7 times since the last report)");
}

}  // namespace
}  // namespace platform
