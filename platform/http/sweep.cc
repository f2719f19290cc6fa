/*
 * Keeps the added members in an intrusive doubly linked list and calls OnSweep on them at each
 * tick of one shared timer. Add arms the timer when it is idle, and Tick arms it again while
 * members remain.
 */
#include "platform/http/sweep.h"

#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "platform/http/per_context.h"

namespace platform::http {

namespace asio = boost::asio;

struct Sweep::Impl {
  explicit Impl(const asio::any_io_executor& ex) : timer(ex), sweep(this) {}

  void Add(Member* m) {
    if (m->added_) return;
    m->prev_ = nullptr;
    // Goes in front of the cursor, so a member added during a tick waits for the next one.
    m->next_ = head;
    if (head) head->prev_ = m;
    head = m;
    m->added_ = true;
    if (!armed) Arm();
  }

  void Remove(Member* m) {
    if (!m->added_) return;
    // Tick has already moved the cursor past the member it calls; without this, removing the
    // following one would leave the walk on an unlinked member.
    if (cursor == m) cursor = m->next_;
    (m->prev_ ? m->prev_->next_ : head) = m->next_;
    if (m->next_) m->next_->prev_ = m->prev_;
    m->prev_ = m->next_ = nullptr;
    m->added_ = false;
    // With no member left the timer stays armed until its tick, then stops.
  }

  void Arm() {
    armed = true;
    timer.expires_after(kTick);
    timer.async_wait([this](boost::system::error_code ec) {
      armed = false;
      if (ec) return;
      Tick();
    });
  }

  void Tick() {
    auto now = Clock::now();
    // A member may remove itself, or another, while it is looked at.
    for (cursor = head; cursor;) {
      Member* m = cursor;
      cursor = m->next_;
      m->OnSweep(now);
    }
    // An Add made from OnSweep may have armed the timer already; arming again would cancel that
    // wait.
    if (head && !armed) Arm();
  }

  asio::steady_timer timer;
  Sweep sweep;
  Member* head = nullptr;
  Member* cursor = nullptr;
  bool armed = false;
};

Sweep& Sweep::For(const asio::any_io_executor& ex) { return PerContext<Sweep::Impl>(ex).sweep; }

void Sweep::Add(Member* m) { impl_->Add(m); }
void Sweep::Remove(Member* m) { impl_->Remove(m); }

}  // namespace platform::http
