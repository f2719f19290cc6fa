#include "platform/resilience/breaker.h"

#include <random>

namespace platform::resilience {
namespace {

// A bucket word: the span's number (its low 24 bits, which repeat only after 48 days),
// then 20 bits each of requests and accepts. A span holds far fewer than 2^20 calls of
// one breaker; a bucket that fills up keeps its counts as they are.
constexpr int kSpanShift = 40;
constexpr int kRequestShift = 20;
constexpr uint64_t kSpanMask = (uint64_t{1} << 24) - 1;
constexpr uint64_t kCountMask = (uint64_t{1} << 20) - 1;

uint64_t SpanBits(uint64_t word) { return word >> kSpanShift; }
uint64_t Requests(uint64_t word) { return (word >> kRequestShift) & kCountMask; }
uint64_t Accepts(uint64_t word) { return word & kCountMask; }

// How many spans `later` is after `earlier`, both as their low bits.
uint64_t SpansBetween(uint64_t earlier, uint64_t later) { return (later - earlier) & kSpanMask; }

}  // namespace

Clock SteadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

Breaker::Breaker(Clock clock, double k) : clock_(std::move(clock)), k_(k), origin_(clock_()) {}

uint64_t Breaker::SpanOf(std::chrono::steady_clock::time_point now) const {
  if (now <= origin_) return 0;
  return static_cast<uint64_t>((now - origin_) / kBucketSpan);
}

bool Breaker::Allow() {
  uint64_t whole = SpanOf(clock_());
  // Without a failure in the window every outcome is an accept, and with k >= 1 the share
  // to reject is below 0: the buckets need no reading.
  uint64_t failed = last_failure_.load(std::memory_order_relaxed);
  if (k_ >= 1 && (failed == 0 || whole >= failed - 1 + kBuckets)) return true;
  uint64_t now = whole & kSpanMask;
  int64_t requests = 0, accepts = 0;
  for (const auto& b : buckets_) {
    uint64_t w = b.load(std::memory_order_relaxed);
    // Buckets of spans that have left the window are stale, not yet cleared.
    if (SpansBetween(SpanBits(w), now) >= kBuckets) continue;
    requests += static_cast<int64_t>(Requests(w));
    accepts += static_cast<int64_t>(Accepts(w));
  }
  if (requests < kMinRequests) return true;
  double drop = (static_cast<double>(requests) - k_ * static_cast<double>(accepts)) /
                static_cast<double>(requests + 1);
  if (drop <= 0) return true;
  // A rejection is not recorded: counting it as a failure would hold the drop near
  // n/(n+1) under steady traffic and keep the breaker open long after calls succeed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(rng) >= drop;
}

void Breaker::Add(bool accepted) {
  uint64_t whole = SpanOf(clock_());
  if (!accepted) {
    uint64_t failed = last_failure_.load(std::memory_order_relaxed);
    while (failed < whole + 1 &&
           !last_failure_.compare_exchange_weak(failed, whole + 1, std::memory_order_relaxed)) {
    }
  }
  uint64_t span = whole & kSpanMask;
  std::atomic<uint64_t>& b = buckets_[whole % kBuckets];
  uint64_t w = b.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t next;
    if (SpanBits(w) == span) {
      if (Requests(w) == kCountMask) return;
      next = w + (uint64_t{1} << kRequestShift) + (accepted ? 1 : 0);
    } else if (SpansBetween(span, SpanBits(w)) < kBuckets) {
      return;  // another thread has moved the bucket on to a later span: this one is over
    } else {
      next = (span << kSpanShift) | (uint64_t{1} << kRequestShift) | (accepted ? 1 : 0);
    }
    if (b.compare_exchange_weak(w, next, std::memory_order_relaxed)) return;
  }
}

}  // namespace platform::resilience
