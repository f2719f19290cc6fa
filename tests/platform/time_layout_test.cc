// Log timestamp layouts written as the reference time.

#include "platform/log/time_layout.h"

#include <gtest/gtest.h>

namespace platform::log {
namespace {

// 2024-03-05 09:07:08.012345678 on a Tuesday, day 65 of a leap year, at +08:00 (CST).
std::tm Morning() {
  // tm counts years from 1900 and both months and days of the year from 0: 124 is 2024, 2 is
  // March, and 64 is day 65 (31 + 29 + 5).
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 9;
  tm.tm_min = 7;
  tm.tm_sec = 8;
  tm.tm_wday = 2;
  tm.tm_yday = 64;
  // Seconds east of UTC, 28800 here. The formatter gets offset and zone name from this struct, so
  // the zone of the machine plays no part.
  tm.tm_gmtoff = 8 * 3600;
  tm.tm_zone = "CST";
  return tm;
}

// Covers padded, bare and space-padded elements, names, and text copied as it stands. "_2006" is
// the tricky row: it reads as an underscore and the year, not as the padded day "_2" followed by
// "006".
TEST(TimeLayout, FormatsEveryElement) {
  // This is 0.012345678 s, so the fraction starts with a zero that gets lost if the number is
  // printed without padding to nine digits.
  constexpr long kNanos = 12345678;
  struct Case {
    const char* layout;
    const char* out;
  } cases[] = {
      {"2006-01-02 15:04:05.000", "2024-03-05 09:07:08.012"},
      {"01/02 15:04", "03/05 09:07"},
      {"2006-01-02T15:04:05Z07:00", "2024-03-05T09:07:08+08:00"},
      {"2006-01-02T15:04:05.000000-0700", "2024-03-05T09:07:08.012345+0800"},
      {"2006-01-02 15:04:05.999999999 MST", "2024-03-05 09:07:08.012345678 CST"},
      {"06/1/2 3:4:5 PM -07", "24/3/5 9:7:8 AM +08"},
      {"Mon Jan _2 03:04:05 2006", "Tue Mar  5 09:07:08 2024"},
      {"Monday, January 2, 2006 pm", "Tuesday, March 5, 2024 am"},
      {"2006.002 15:04", "2024.065 09:07"},
      {"15:04:05,000", "09:07:08,012"},
      {"_2006", "_2024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    auto layout = TimeLayout::Parse(c.layout);
    ASSERT_TRUE(layout) << layout.error().message;
    std::string out;
    layout->Append(out, Morning(), kNanos);
    EXPECT_EQ(out, c.out);
  }
}

// At offset zero the "Z" forms print a bare Z while "-07:00" prints +00:00. On the 12-hour clock
// hours 0 and 12 both show as 12, told apart by AM and PM.
TEST(TimeLayout, ZonesFractionsAndAfternoon) {
  struct Case {
    const char* layout;
    long gmtoff;
    int hour;
    long nanos;
    const char* out;
  } cases[] = {
      {"15:04Z07:00", 0, 9, 0, "09:07Z"},
      {"15:04-07:00", 0, 9, 0, "09:07+00:00"},
      {"15:04Z0700", -(3 * 3600 + 30 * 60), 9, 0, "09:07-0330"},
      {"3PM", 8 * 3600, 0, 0, "12AM"},
      {"3PM", 8 * 3600, 12, 0, "12PM"},
      {"03pm", 8 * 3600, 23, 0, "11pm"},
      {"05.999", 0, 9, 0, "08"},            // a zero fraction disappears with its dot
      {"05.999", 0, 9, 500000000, "08.5"},  // trailing zeros dropped
      {"05.0", 0, 9, 999999999, "08.9"},    // truncated, not rounded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    auto layout = TimeLayout::Parse(c.layout);
    ASSERT_TRUE(layout) << layout.error().message;
    // Only offset and hour vary by row; minute 7 and second 8 stay, which is why "05" prints 08
    // throughout.
    std::tm tm = Morning();
    tm.tm_gmtoff = c.gmtoff;
    tm.tm_hour = c.hour;
    std::string out;
    layout->Append(out, tm, c.nanos);
    EXPECT_EQ(out, c.out);
  }
}

TEST(TimeLayout, UnreadableLayoutsAreNamed) {
  struct Case {
    const char* layout;
    const char* part;
  } cases[] = {
      {"yyyy-MM-dd HH:mm:ss", "yyyy"},
      {"%Y-%m-%d %H:%M:%S", "%Y"},
      {"2007-01-02", "007"},  // not the reference year: a day, then digits
      {"2006-01-02 15:04:05 UTC", "UTC"},
      {"Y-m-d", "Y"},
      {"--", "--"},  // no element at all
      {"2006-01-02 15:04:05.0000000000", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    auto layout = TimeLayout::Parse(c.layout);
    ASSERT_FALSE(layout);
    EXPECT_NE(layout.error().message.find(std::string("\"") + c.layout + "\""), std::string::npos)
        << layout.error().message;
    // The closing quote is left out of the search, so the table needs to give only the start of
    // the part that could not be read.
    EXPECT_NE(layout.error().message.find(std::string("cannot read \"") + c.part),
              std::string::npos)
        << layout.error().message;
  }
}

TEST(TimeLayout, FormatsTheLocalTime) {
  auto layout = TimeLayout::Parse("2006-01-02 15:04:05.000000");
  ASSERT_TRUE(layout);
  auto t = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::microseconds(123456);
  // The same second as in t, broken down by the C library in whatever zone the machine uses, so
  // the test holds in any of them.
  std::time_t secs = 1700000000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char expect[64];
  // strftime has no element for fractions, so the microseconds added to t are written into its
  // format as plain text.
  std::strftime(expect, sizeof expect, "%Y-%m-%d %H:%M:%S.123456", &tm);
  EXPECT_EQ(layout->Format(t), expect);
}

}  // namespace
}  // namespace platform::log
