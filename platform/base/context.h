#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

namespace trace {
class Tracer;
}

// A request's context: its deadline, its cancellation and its trace identifiers, passed
// from the handler through the logic to the backend call. Cancelling runs the canceller
// that the operation in progress registered: a backend call's ends the call at once and
// resets its HTTP/2 stream, on the io thread that owns the stream.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Clock::time_point deadline() const { return deadline_; }
  void set_deadline(Clock::time_point d) { deadline_ = d; }

  // Read without the lock: it only ever turns true, under the lock.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  void Cancel() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      if (cancelled_.load(std::memory_order_relaxed)) return;
      cancelled_.store(true, std::memory_order_release);
      fn = std::move(canceller_);
    }
    if (fn) fn();
  }
  // Registers what cancelling must do now; runs it at once when already cancelled.
  void OnCancel(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      if (!cancelled_.load(std::memory_order_relaxed)) {
        canceller_ = std::move(fn);
        return;
      }
    }
    if (fn) fn();
  }
  void ClearOnCancel() {
    std::lock_guard lk(mu_);
    canceller_ = nullptr;
  }

  std::string trace_id;
  std::string span_id;
  // The incoming W3C tracestate (only beside a valid traceparent) and baggage, each
  // field's lines joined by ","; sent on with the backend call as they came.
  std::string tracestate;
  std::string baggage;
  // The trace's sampling decision, sent on with the backend call; and, when this trace's
  // spans are recorded, where they go (owned by the server, which outlives requests).
  bool sampled = false;
  trace::Tracer* tracer = nullptr;

 private:
  mutable std::mutex mu_;
  std::atomic<bool> cancelled_{false};
  std::function<void()> canceller_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace platform
