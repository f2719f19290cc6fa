#pragma once

// A stop signal and the sleeps it cuts short: a thread that waits between attempts ends
// its wait as soon as it is asked to stop, instead of looking at a flag now and then.
// It is std::stop_source's: a part that takes a std::stop_token can be handed one, and a
// wait may end on either of two tokens (a caller's stop and a part's own cancel).

#include <chrono>
#include <stop_token>

namespace platform {

using StopClock = std::chrono::steady_clock;

// Waits until `until` unless `stop` (or `also`) is asked to stop first. True when it was
// (then at once, also when it already was); false when the time came.
bool SleepUntil(StopClock::time_point until, std::stop_token stop, std::stop_token also = {});
// The same for a duration.
bool SleepFor(StopClock::duration d, std::stop_token stop, std::stop_token also = {});

class StopSignal {
 public:
  // Asks to stop: every sleep on it ends now, and later ones at once. True for the call
  // that asked first.
  bool Stop() { return source_.request_stop(); }
  bool stopped() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }
  // Waits `d` unless stopped first; true when stopped.
  bool SleepFor(StopClock::duration d) const { return platform::SleepFor(d, token()); }
  bool SleepUntil(StopClock::time_point t) const { return platform::SleepUntil(t, token()); }

 private:
  std::stop_source source_;
};

}  // namespace platform
