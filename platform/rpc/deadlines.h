#pragma once

// The deadlines of one io thread's calls, served by one timer set for the earliest: a
// call costs an insertion in an intrusive set, not a timer of its own.

#include <functional>
#include <memory>

#include "platform/rpc/call.h"
#include "platform/rpc/clock.h"

namespace platform::rpc {

class CallDeadlines {
 public:
  // `expire` ends a call whose deadline has come; it is out of the set by then.
  CallDeadlines(Clock& clock, const asio::any_io_executor& ex,
                std::function<void(CallState&)> expire);

  // Watches the deadline of `call`, which has one.
  void Add(CallState& call);
  // Stops watching `call`, if it was watched.
  void Remove(CallState& call);
  // Forgets every call and stops the timer (shutdown).
  void Clear();

 private:
  void Arm(TimePoint t);
  void OnTimer();

  Clock& clock_;
  std::function<void(CallState&)> expire_;
  DeadlineSet set_;
  std::unique_ptr<Timer> timer_;
  TimePoint armed_at_ = TimePoint::max();
};

}  // namespace platform::rpc
