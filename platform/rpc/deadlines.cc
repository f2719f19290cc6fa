#include "platform/rpc/deadlines.h"

namespace platform::rpc {

CallDeadlines::CallDeadlines(Clock& clock, const asio::any_io_executor& ex,
                             std::function<void(CallState&)> expire)
    : clock_(clock), expire_(std::move(expire)), timer_(clock.NewTimer(ex)) {}

void CallDeadlines::Add(CallState& call) {
  set_.insert(call);
  if (call.deadline < armed_at_) Arm(call.deadline);
}

void CallDeadlines::Remove(CallState& call) {
  if (call.deadline_hook.is_linked()) set_.erase(set_.iterator_to(call));
}

void CallDeadlines::Clear() {
  timer_->Cancel();
  set_.clear();
}

void CallDeadlines::Arm(TimePoint t) {
  armed_at_ = t;
  // A wait for a later deadline that was already due runs too: OnTimer then finds
  // nothing to end before it arms again.
  timer_->At(t, [this] { OnTimer(); });
}

void CallDeadlines::OnTimer() {
  armed_at_ = TimePoint::max();
  auto now = clock_.Now();
  while (!set_.empty() && set_.begin()->deadline <= now) {
    CallState& call = *set_.begin();
    set_.erase(set_.begin());
    expire_(call);
  }
  if (!set_.empty()) Arm(set_.begin()->deadline);
}

}  // namespace platform::rpc
