#pragma once

// Time as the RPC client reads it: the steady clock and Asio's timers in the service, a
// clock moved by hand in tests, so that deadlines, back-off, balancing and the breakers
// can be driven without waiting. Its time points are the steady clock's: a request's own
// deadline is compared with them.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace platform::rpc {

using TimePoint = std::chrono::steady_clock::time_point;

// A one-shot timer, used on the io thread of its executor.
class Timer {
 public:
  virtual ~Timer() = default;
  // Runs `fn` on the executor once `at` has come. Arming again or cancelling first drops
  // the earlier wait; as with Asio's timers, a wait already due may still run, so `fn`
  // checks that it is still wanted.
  virtual void At(TimePoint at, std::function<void()> fn) = 0;
  virtual void Cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual std::unique_ptr<Timer> NewTimer(const boost::asio::any_io_executor& ex) = 0;
};

std::shared_ptr<Clock> SteadyClock();

}  // namespace platform::rpc
