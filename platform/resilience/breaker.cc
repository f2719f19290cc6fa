#include "platform/resilience/breaker.h"

namespace platform::resilience {

Clock SteadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

Breaker::Breaker(Clock clock, double k) : clock_(std::move(clock)), k_(k), last_(clock_()) {}

void Breaker::Advance(std::chrono::steady_clock::time_point now) {
  auto steps = (now - last_) / kBucketSpan;
  if (steps <= 0) return;
  for (int64_t i = 0; i < std::min<int64_t>(steps, kBuckets); ++i) {
    current_ = (current_ + 1) % kBuckets;
    buckets_[current_] = {};
  }
  last_ += steps * kBucketSpan;
}

bool Breaker::Allow() {
  std::lock_guard lk(mu_);
  Advance(clock_());
  int64_t requests = 0, accepts = 0;
  for (const auto& b : buckets_) {
    requests += b.requests;
    accepts += b.accepts;
  }
  if (requests < kMinRequests) return true;
  double drop = (static_cast<double>(requests) - k_ * static_cast<double>(accepts)) /
                static_cast<double>(requests + 1);
  if (drop <= 0) return true;
  // A rejection is not recorded: counting it as a failure would hold the drop near
  // n/(n+1) under steady traffic and keep the breaker open long after calls succeed.
  return std::uniform_real_distribution<double>(0, 1)(rng_) >= drop;
}

void Breaker::Add(bool accepted) {
  std::lock_guard lk(mu_);
  Advance(clock_());
  buckets_[current_].requests++;
  if (accepted) buckets_[current_].accepts++;
}

}  // namespace platform::resilience
