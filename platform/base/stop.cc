#include "platform/base/stop.h"

#include <condition_variable>
#include <mutex>

namespace platform {

bool SleepUntil(StopClock::time_point until, std::stop_token stop, std::stop_token also) {
  auto asked = [&] { return stop.stop_requested() || also.stop_requested(); };
  if (asked()) return true;
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  auto wake = [&] {
    std::lock_guard lk(mu);
    woken = true;
    cv.notify_all();
  };
  // A callback registered on a token that is already stopped runs at once, here. Their
  // destructors wait for a callback running on another thread, so `mu` and `cv` outlive
  // every use.
  std::stop_callback on_stop(stop, wake);
  std::stop_callback on_also(also, wake);
  std::unique_lock lk(mu);
  cv.wait_until(lk, until, [&] { return woken; });
  return asked();
}

bool SleepFor(StopClock::duration d, std::stop_token stop, std::stop_token also) {
  return SleepUntil(StopClock::now() + d, std::move(stop), std::move(also));
}

}  // namespace platform
