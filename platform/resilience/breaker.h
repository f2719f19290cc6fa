#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace platform::resilience {

using Clock = std::function<std::chrono::steady_clock::time_point()>;
Clock SteadyClock();

// Adaptive (client-side throttling) breaker: over a rolling 10 s window of outcomes it
// rejects a share max(0, (requests - k * accepts) / (requests + 1)) of calls, so it opens
// as the failure rate rises and closes by itself as successes return.
//
// Only calls that went ahead count as requests: a rejection is not an outcome, so under
// steady traffic the calls it still lets through are the probes whose successes close it.
// Below kMinRequests outcomes in the window it never rejects: a few failures of a quiet
// route say nothing about its health.
//
// Safe for concurrent use without a lock: each bucket of the window is one atomic word,
// so one breaker serves calls from every thread. While no call has failed within the
// window, Allow reads one word; each outcome costs one compare-and-swap.
class Breaker {
 public:
  explicit Breaker(Clock clock = SteadyClock(), double k = 1.5);
  Breaker(const Breaker&) = delete;
  Breaker& operator=(const Breaker&) = delete;

  // Whether the call may go ahead; the caller then reports its outcome with MarkSuccess
  // or MarkFailure.
  bool Allow();
  void MarkSuccess() { Add(true); }
  void MarkFailure() { Add(false); }

  // The fewest outcomes in the window on which the breaker bases a rejection.
  static constexpr int64_t kMinRequests = 20;

 private:
  static constexpr int kBuckets = 40;
  static constexpr auto kBucketSpan = std::chrono::milliseconds(250);

  // The span of kBucketSpan that `now` falls in, counted from the breaker's start.
  uint64_t SpanOf(std::chrono::steady_clock::time_point now) const;
  void Add(bool accepted);

  Clock clock_;
  double k_;
  std::chrono::steady_clock::time_point origin_;
  // 1 + the latest span with a failure; 0 before the first.
  std::atomic<uint64_t> last_failure_{0};
  // Bucket i holds the outcomes of the latest span s with s % kBuckets == i: the low bits
  // of s beside its requests and accepts (see the packing in breaker.cc).
  alignas(64) std::array<std::atomic<uint64_t>, kBuckets> buckets_{};
};

}  // namespace platform::resilience
