#include "platform/http/deadlines.h"

#include <boost/asio/steady_timer.hpp>

#include "platform/http/per_context.h"

namespace platform::http {

namespace asio = boost::asio;

struct DeadlineQueue::Impl {
  explicit Impl(const asio::any_io_executor& ex) : timer(ex), queue(this) {}

  void Insert(Entry* e) {
    // From the end: a later deadline than every other is the common case.
    Entry* after = tail;
    while (after && after->at_ > e->at_) after = after->prev_;
    e->prev_ = after;
    e->next_ = after ? after->next_ : head;
    (e->next_ ? e->next_->prev_ : tail) = e;
    (after ? after->next_ : head) = e;
    e->queued_ = true;
    if (head == e && (!armed || e->at_ < armed_at)) Arm(e->at_);
  }

  void Remove(Entry* e) {
    if (!e->queued_) return;
    (e->prev_ ? e->prev_->next_ : head) = e->next_;
    (e->next_ ? e->next_->prev_ : tail) = e->prev_;
    e->prev_ = e->next_ = nullptr;
    e->queued_ = false;
    // While deadlines remain the timer stays as it is and finds the new head when it
    // fires; with none left it goes, so that an idle thread has nothing pending.
    if (!head && armed) {
      armed = false;
      timer.cancel();
    }
  }

  void Arm(Clock::time_point at) {
    armed = true;
    armed_at = at;
    timer.expires_at(at);
    timer.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      armed = false;
      Fire();
    });
  }

  void Fire() {
    auto now = Clock::now();
    while (head && head->at_ <= now) {
      Entry* e = head;
      Remove(e);
      e->expired_ = true;
      // The callback may end the entry's owner (and so the entry): it runs last.
      auto expire = std::move(e->expire_);
      if (expire) expire();
    }
    if (head) Arm(head->at_);
  }

  asio::steady_timer timer;
  DeadlineQueue queue;
  Entry* head = nullptr;
  Entry* tail = nullptr;
  bool armed = false;
  Clock::time_point armed_at;
};

DeadlineQueue& DeadlineQueue::For(const asio::any_io_executor& ex) {
  return PerContext<DeadlineQueue::Impl>(ex).queue;
}

DeadlineQueue::Entry::Entry(DeadlineQueue& queue, Clock::time_point at,
                            std::function<void()> expire)
    : queue_(queue), at_(at), expire_(std::move(expire)) {
  queue_.impl_->Insert(this);
}

DeadlineQueue::Entry::~Entry() { queue_.impl_->Remove(this); }

}  // namespace platform::http
