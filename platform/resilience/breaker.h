#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>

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
class Breaker {
 public:
  explicit Breaker(Clock clock = SteadyClock(), double k = 1.5);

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
  struct Bucket {
    int64_t requests = 0;
    int64_t accepts = 0;
  };
  void Advance(std::chrono::steady_clock::time_point now);
  void Add(bool accepted);

  Clock clock_;
  double k_;
  std::mutex mu_;
  std::array<Bucket, kBuckets> buckets_{};
  int64_t current_ = 0;  // index of the bucket for `last_`
  std::chrono::steady_clock::time_point last_;
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace platform::resilience
