#pragma once

// Timestamp layouts written as the reference time Mon Jan 2 15:04:05 MST 2006 would look
// ("2006-01-02 15:04:05.000", "01/02 15:04", "2006-01-02T15:04:05Z07:00"), read once into a
// list of elements that formats a time without parsing the layout again.

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace platform::log {

class TimeLayout {
 public:
  // Reads a layout. It must hold at least one element of the reference time; besides
  // elements it may hold punctuation, blanks and single letters standing alone (the T
  // of "2006-01-02T15:04:05"). Anything else (a run of letters such as "yyyy", a digit
  // that is no element such as the 7 of "2007") makes it unreadable: the error names the
  // layout and the first part that could not be read.
  static Result<TimeLayout> Parse(std::string_view layout);

  // Appends `tm` (local fields, tm_gmtoff and tm_zone set) with `nanos` of its second.
  void Append(std::string& out, const std::tm& tm, long nanos) const;
  // The local time of `t`.
  std::string Format(std::chrono::system_clock::time_point t) const;

  enum class Kind {
    kLiteral,
    kYear,        // 2006
    kYear2,       // 06
    kMonth,       // 1
    kMonth2,      // 01
    kMonthShort,  // Jan
    kMonthLong,   // January
    kDay,         // 2
    kDay2,        // 02
    kDaySpace,    // _2
    kYearDay,     // 002
    kWeekShort,   // Mon
    kWeekLong,    // Monday
    kHour,        // 15
    kHour12,      // 3
    kHour12_2,    // 03
    kMinute,      // 4
    kMinute2,     // 04
    kSecond,      // 5
    kSecond2,     // 05
    kPM,          // PM
    kPm,          // pm
    kZoneName,    // MST
    kFraction,    // .000 (fixed digits) or .999 (trailing zeros dropped)
    kOffset,      // -0700, -07:00, -07, and the Z forms that print Z for UTC
  };

 private:
  struct Element {
    Kind kind;
    std::string literal;      // kLiteral; the separator ("." or ",") of kFraction
    int digits = 0;           // kFraction
    bool trim = false;        // kFraction: .999
    bool z = false;           // kOffset: Z for UTC
    bool colon = false;       // kOffset: -07:00
    bool hours_only = false;  // kOffset: -07
  };
  std::vector<Element> elements_;
};

}  // namespace platform::log
