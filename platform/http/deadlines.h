#pragma once

// Deadlines of the requests on one io thread, kept in one queue with one timer: arming a
// deadline costs a few pointer moves instead of a timer of its own. Requests of a route
// share one time limit, so deadlines mostly arrive in order and go to the queue's end.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>

namespace platform::http {

class DeadlineQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // One deadline in a queue, from its construction to its destruction: when it passes
  // first, `expire` runs once, on the queue's thread. Lives where the waiting code lives
  // (a coroutine frame); not copyable or movable.
  class Entry {
   public:
    Entry(DeadlineQueue& queue, Clock::time_point at, std::function<void()> expire);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    bool expired() const { return expired_; }

   private:
    friend class DeadlineQueue;
    DeadlineQueue& queue_;
    Clock::time_point at_;
    std::function<void()> expire_;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    bool queued_ = false;
    bool expired_ = false;
  };

  // The queue of the execution context `ex` belongs to (made on first use, destroyed
  // with the context). Use it only on that context's thread.
  static DeadlineQueue& For(const boost::asio::any_io_executor& ex);

  struct Impl;

 private:
  explicit DeadlineQueue(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

}  // namespace platform::http
