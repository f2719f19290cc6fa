/*
 * Turns a timestamp layout, written as the reference time would look, into a list of elements, and
 * formats times by walking that list. Parse scans the layout once from left to right: fixed
 * elements are tried first, then zone offsets, then fractions of a second, and what remains is
 * either kept as literal text or refused with an error. Append prints one element after another
 * from broken-down local time, and Format wraps it for callers that hold a time point. Append
 * changes nothing in the layout, so threads may format with the same one at once.
 */
#include "platform/log/time_layout.h"

#include <cctype>
#include <cstdio>

namespace platform::log {
namespace {

constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// `i` may equal the length, where substr gives an empty view, but must not exceed it, where substr
// throws. Parse keeps to this: its `i` is inside the layout, so `i + 1` is at most the end.
bool StartsWith(std::string_view s, size_t i, std::string_view p) {
  return s.substr(i, p.size()) == p;
}

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// `width` is a minimum: 7 at width 3 gives "007", while a longer number is written whole.
void AppendNumber(std::string& out, long v, int width, char pad = '0') {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%ld", v);
  for (int i = n; i < width; ++i) out += pad;
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

Result<TimeLayout> TimeLayout::Parse(std::string_view layout) {
  TimeLayout t;
  bool any_element = false;
  auto add = [&](Kind k) {
    t.elements_.push_back(Element{k});
    any_element = true;
  };
  // Neighbouring literal characters share one element. any_element stays untouched here, so a
  // layout of punctuation alone is still refused at the end.
  auto literal = [&](char c) {
    if (t.elements_.empty() || t.elements_.back().kind != Kind::kLiteral) {
      t.elements_.push_back(Element{Kind::kLiteral});
    }
    t.elements_.back().literal += c;
  };
  auto unreadable = [&](size_t at, size_t len) -> Result<TimeLayout> {
    return Err("log time format \"" + std::string(layout) + "\": cannot read \"" +
               std::string(layout.substr(at, len)) +
               "\"; write the layout as the reference time 2006-01-02 15:04:05.000 -07:00 "
               "would look");
  };
  size_t i = 0;
  while (i < layout.size()) {
    // Longer elements are tried before the shorter ones they begin with.
    struct Fixed {
      std::string_view text;
      Kind kind;
    };
    // The first match wins, so order matters: with "1" ahead of "15", an hour would be read as a
    // month followed by a stray 5. "2006-01-02" becomes kYear, "-", kMonth2, "-", kDay2.
    static constexpr Fixed kFixed[] = {
        {"January", Kind::kMonthLong},
        {"Jan", Kind::kMonthShort},
        {"Monday", Kind::kWeekLong},
        {"Mon", Kind::kWeekShort},
        {"MST", Kind::kZoneName},
        {"2006", Kind::kYear},
        {"002", Kind::kYearDay},
        {"01", Kind::kMonth2},
        {"02", Kind::kDay2},
        {"03", Kind::kHour12_2},
        {"04", Kind::kMinute2},
        {"05", Kind::kSecond2},
        {"06", Kind::kYear2},
        {"15", Kind::kHour},
        {"_2", Kind::kDaySpace},
        {"1", Kind::kMonth},
        {"2", Kind::kDay},
        {"3", Kind::kHour12},
        {"4", Kind::kMinute},
        {"5", Kind::kSecond},
        {"PM", Kind::kPM},
        {"pm", Kind::kPm},
    };
    // "_2006" is an underscore before the year, not a padded day.
    if (StartsWith(layout, i, "_2006")) {
      // Only the underscore is consumed, and the next pass reads "2006" as the year. Otherwise
      // "_2" would match and leave "006", which no element fits.
      literal('_');
      ++i;
      continue;
    }
    bool matched = false;
    for (const auto& f : kFixed) {
      if (StartsWith(layout, i, f.text)) {
        add(f.kind);
        i += f.text.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    char c = layout[i];
    // Zone offsets: -07:00, -0700, -07, or with Z in place of the sign.
    if (c == '-' || c == 'Z') {
      struct Offset {
        std::string_view text;
        bool colon, hours_only;
      };
      // Longest first: if "07" came before "07:00", the ":00" left over would end in an unreadable
      // "00". A '-' or 'Z' with none of these after it goes on to be a literal, as in
      // "2006-01-02".
      static constexpr Offset kOffsets[] = {
          {"07:00", true, false}, {"0700", false, false}, {"07", false, true}};
      for (const auto& o : kOffsets) {
        if (StartsWith(layout, i + 1, o.text)) {
          Element e{Kind::kOffset};
          e.z = c == 'Z';
          e.colon = o.colon;
          e.hours_only = o.hours_only;
          t.elements_.push_back(e);
          any_element = true;
          i += 1 + o.text.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    // Fractions of the second: a run of 0s (fixed width) or 9s (trailing zeros dropped)
    // after "." or ",", ending the number.
    if ((c == '.' || c == ',') && i + 1 < layout.size() &&
        (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      char d = layout[i + 1];
      size_t j = i + 1;
      while (j < layout.size() && layout[j] == d) ++j;
      // A run followed by another digit is not a fraction: in "15.04" the "0" runs into "4", so
      // the dot becomes a literal and "04" is read as minutes on the next pass. Nine digits is the
      // limit because Append has nanoseconds to print from.
      if (!IsDigit(layout, j) && j - i - 1 <= 9) {
        Element e{Kind::kFraction, std::string(1, c)};
        e.digits = static_cast<int>(j - i - 1);
        e.trim = d == '9';
        t.elements_.push_back(e);
        any_element = true;
        i = j;
        continue;
      }
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t j = i;
      while (IsDigit(layout, j)) ++j;
      // The part reported starts where matching stopped, not where the number began: in "2007" the
      // 2 is taken as a day and the error names "007".
      return unreadable(i, j - i);
    }
    if (std::isalpha(static_cast<unsigned char>(c))) {
      // Only the separators of ISO 8601 stand as letters of their own.
      if (c != 'T' && c != 'Z') {
        size_t j = i;
        while (j < layout.size() && std::isalpha(static_cast<unsigned char>(layout[j]))) ++j;
        return unreadable(i, j - i);
      }
    }
    // A percent sign is refused instead of being kept as a literal, so a strftime pattern such as
    // "%Y-%m" fails, naming "%Y", and is not copied into each timestamp.
    if (c == '%') return unreadable(i, std::min<size_t>(2, layout.size() - i));
    literal(c);
    ++i;
  }
  if (!any_element) return unreadable(0, layout.size());
  return t;
}

// tm_mon and tm_wday index the name tables unchecked, so `tm` must hold normalised fields, as
// localtime_r leaves them. `nanos` is the part within the second, from 0 to 999999999.
void TimeLayout::Append(std::string& out, const std::tm& tm, long nanos) const {
  for (const auto& e : elements_) {
    switch (e.kind) {
      case Kind::kLiteral:
        out += e.literal;
        break;
      case Kind::kYear:
        AppendNumber(out, tm.tm_year + 1900L, 4);
        break;
      case Kind::kYear2:
        AppendNumber(out, (tm.tm_year + 1900L) % 100, 2);
        break;
      case Kind::kMonth:
        AppendNumber(out, tm.tm_mon + 1, 1);
        break;
      case Kind::kMonth2:
        AppendNumber(out, tm.tm_mon + 1, 2);
        break;
      case Kind::kMonthShort:
        // The short form is the first three letters of the full name, so each name in the table
        // needs at least three; "May" has exactly that.
        out.append(kMonths[tm.tm_mon], 3);
        break;
      case Kind::kMonthLong:
        out += kMonths[tm.tm_mon];
        break;
      case Kind::kDay:
        AppendNumber(out, tm.tm_mday, 1);
        break;
      case Kind::kDay2:
        AppendNumber(out, tm.tm_mday, 2);
        break;
      case Kind::kDaySpace:
        AppendNumber(out, tm.tm_mday, 2, ' ');
        break;
      case Kind::kYearDay:
        AppendNumber(out, tm.tm_yday + 1, 3);
        break;
      case Kind::kWeekShort:
        out.append(kWeekdays[tm.tm_wday], 3);
        break;
      case Kind::kWeekLong:
        out += kWeekdays[tm.tm_wday];
        break;
      case Kind::kHour:
        AppendNumber(out, tm.tm_hour, 2);
        break;
      case Kind::kHour12:
      case Kind::kHour12_2: {
        // Midnight and noon both leave 0 and print as 12; hour 13 prints as 1, or 01 in the padded
        // form.
        int h = tm.tm_hour % 12;
        AppendNumber(out, h == 0 ? 12 : h, e.kind == Kind::kHour12_2 ? 2 : 1);
        break;
      }
      case Kind::kMinute:
        AppendNumber(out, tm.tm_min, 1);
        break;
      case Kind::kMinute2:
        AppendNumber(out, tm.tm_min, 2);
        break;
      case Kind::kSecond:
        AppendNumber(out, tm.tm_sec, 1);
        break;
      case Kind::kSecond2:
        AppendNumber(out, tm.tm_sec, 2);
        break;
      case Kind::kPM:
        out += tm.tm_hour >= 12 ? "PM" : "AM";
        break;
      case Kind::kPm:
        out += tm.tm_hour >= 12 ? "pm" : "am";
        break;
      case Kind::kZoneName:
        if (tm.tm_zone && *tm.tm_zone) {
          out += tm.tm_zone;
        } else {
          // Without a zone abbreviation the offset stands in, hours then minutes: 19800 seconds
          // prints as +0530.
          long off = tm.tm_gmtoff;
          out += off < 0 ? '-' : '+';
          off = off < 0 ? -off : off;
          AppendNumber(out, off / 3600, 2);
          AppendNumber(out, off % 3600 / 60, 2);
        }
        break;
      case Kind::kFraction: {
        long v = nanos;
        // Drops the digits beyond the requested precision, truncating instead of rounding, so a
        // time never shows a later second's fraction. With three digits 120000000 becomes 120, and
        // 5000000 becomes 5, padded to "005".
        for (int k = e.digits; k < 9; ++k) v /= 10;
        std::string digits;
        AppendNumber(digits, v, e.digits);
        if (e.trim) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          // When trimming leaves nothing, the separator is dropped too, so a whole second ends
          // without a dangling dot. For 120 milliseconds ".000" prints ".120" and ".999" prints
          // ".12".
          if (digits.empty()) break;
        }
        out += e.literal;
        out += digits;
        break;
      }
      case Kind::kOffset: {
        // tm_gmtoff is in seconds east of UTC. The sign is written first and the division done on
        // the absolute value, so -12600 gives -03:30 and the minutes carry no sign of their own.
        long off = tm.tm_gmtoff;
        if (e.z && off == 0) {
          out += 'Z';
          break;
        }
        out += off < 0 ? '-' : '+';
        off = off < 0 ? -off : off;
        AppendNumber(out, off / 3600, 2);
        if (e.hours_only) break;
        if (e.colon) out += ':';
        AppendNumber(out, off % 3600 / 60, 2);
        break;
      }
    }
  }
}

std::string TimeLayout::Format(std::chrono::system_clock::time_point t) const {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()) %
               std::chrono::seconds(1);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out;
  out.reserve(40);
  Append(out, tm, static_cast<long>(nanos.count()));
  return out;
}

}  // namespace platform::log
