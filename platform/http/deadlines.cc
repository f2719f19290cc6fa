#include "platform/http/deadlines.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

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

namespace {

// One queue per execution context, living as long as the context's services.
class Service : public asio::execution_context::service {
 public:
  using key_type = Service;
  static inline asio::execution_context::id id;
  explicit Service(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  // The queue outlives the shutdown: coroutine frames destroyed by it may still hold
  // entries, which leave the queue as they go.
  void shutdown() override {}
  DeadlineQueue::Impl& Get(const asio::any_io_executor& ex) {
    if (!impl_) impl_ = std::make_unique<DeadlineQueue::Impl>(ex);
    return *impl_;
  }

 private:
  std::unique_ptr<DeadlineQueue::Impl> impl_;
};

}  // namespace

DeadlineQueue& DeadlineQueue::For(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  // The timer's service first, so that it is shut down after ours.
  if (!asio::has_service<Service>(ctx)) asio::steady_timer timer(ex);
  return asio::use_service<Service>(ctx).Get(ex).queue;
}

DeadlineQueue::Entry::Entry(DeadlineQueue& queue, Clock::time_point at,
                            std::function<void()> expire)
    : queue_(queue), at_(at), expire_(std::move(expire)) {
  queue_.impl_->Insert(this);
}

DeadlineQueue::Entry::~Entry() { queue_.impl_->Remove(this); }

}  // namespace platform::http
