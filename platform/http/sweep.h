#pragma once

// The connection timeouts of one io thread, looked at by one timer a few times a second
// instead of a timer per connection armed around every read: a connection only notes when
// it began to wait, and the sweep ends the ones that waited too long. Timeouts are then
// late by up to one tick, which is nothing beside their seconds.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>

namespace platform::http {

class Sweep {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kTick = std::chrono::milliseconds(250);

  // Something the sweep looks at on every tick while it is added. Lives on the sweep's
  // thread; a member is removed before it is destroyed.
  class Member {
   public:
    virtual ~Member() = default;
    virtual void OnSweep(Clock::time_point now) = 0;

   private:
    friend class Sweep;
    Member* prev_ = nullptr;
    Member* next_ = nullptr;
    bool added_ = false;
  };

  // The sweep of the execution context `ex` belongs to (made on first use, destroyed with
  // the context). Use it only on that context's thread.
  static Sweep& For(const boost::asio::any_io_executor& ex);

  void Add(Member* m);
  void Remove(Member* m);

  struct Impl;

 private:
  explicit Sweep(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

}  // namespace platform::http
