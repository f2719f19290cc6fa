#pragma once

// A line about something that repeats (batches dropped, a save refused on every retry, a
// driver warning) written at most once per period: the first at once, the later ones
// counted while they are held back, and the count given with the next line that is due.
// Its owner locks it and passes the time, so tests can run it on times of their own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace mongodb {

class HeldBack {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HeldBack(Clock::duration every) : every_(every) {}

  // `n` more occurrences.
  void Count(int64_t n = 1) { pending_ += n; }
  // When a line is due at `now`: the occurrences it stands for (then the next period
  // starts); nothing while there are none or the period since the last line runs.
  std::optional<int64_t> Due(Clock::time_point now) {
    if (pending_ == 0 || (last_ && now - *last_ < every_)) return std::nullopt;
    last_ = now;
    return std::exchange(pending_, 0);
  }
  // The next line is due at once: what was held back is not left unsaid at a stop, or
  // when the repeats have ended.
  void Expire() { last_.reset(); }
  int64_t pending() const { return pending_; }

 private:
  Clock::duration every_;
  std::optional<Clock::time_point> last_;
  int64_t pending_ = 0;
};

// " (N times since the last report)", as a held-back count is given on its line.
inline std::string SinceLastReport(int64_t n) {
  return " (" + (n == 1 ? std::string("once") : std::to_string(n) + " times") +
         " since the last report)";
}

}  // namespace mongodb
