#pragma once

// A line about something that repeats (a post that fails, a batch dropped, a login
// refused on every try) written at most once per period: the first at once, the later
// ones counted while they are held back, and the count handed over with the next line
// that is due. Its owner words the line, locks it where threads share it, and passes the
// time in, so that tests can run it on times of their own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace platform {

class HeldBack {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HeldBack(Clock::duration every) : every_(every) {}

  // `n` more occurrences.
  void Count(int64_t n = 1) { pending_ += n; }
  // When a line is due at `now`: the occurrences it stands for, the one that made it due
  // included (then the next period starts); nothing while there are none or the period
  // since the last line runs.
  std::optional<int64_t> Due(Clock::time_point now) {
    if (pending_ == 0 || (written_ && now - last_ < every_)) return std::nullopt;
    written_ = true;
    last_ = now;
    return std::exchange(pending_, 0);
  }
  // Counts one occurrence and tells whether its line is due, as Due does.
  std::optional<int64_t> Occurred(Clock::time_point now) {
    Count();
    return Due(now);
  }
  // The next line is due at once: what was held back is not left unsaid at a stop, or
  // when the repeats have ended.
  void Expire() { written_ = false; }
  // The repeats have ended and what was held back need not be said: the next occurrence
  // is written at once, on its own.
  void Reset() {
    written_ = false;
    pending_ = 0;
  }
  int64_t pending() const { return pending_; }

 private:
  Clock::duration every_;
  bool written_ = false;  // a line was written in this period: last_ holds its time
  Clock::time_point last_;
  int64_t pending_ = 0;
};

// " (N times since the last report)", as a held-back count is given on its line ("once"
// for one).
inline std::string SinceLastReport(int64_t n) {
  return " (" + (n == 1 ? std::string("once") : std::to_string(n) + " times") +
         " since the last report)";
}

}  // namespace platform
