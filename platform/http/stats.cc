/*
 * Counts requests in atomic counters per route and, on a thread of its own, turns them into
 * figures once per window. The guard from Statistics calls Route::Add when an answer is ready; Run
 * sleeps until the window is due, then CloseWindow drains the routes, works out their figures and
 * the total, logs a line and calls the listeners. The mutex covers the lists and the window start,
 * not the counting.
 */
#include "platform/http/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "platform/log/log.h"

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSubBits = 4;
constexpr int kSub = 1 << kSubBits;
// Longer latencies (12 days) share the last bucket.
constexpr uint64_t kMaxMicros = (uint64_t{1} << 41) - 1;

std::string Millis(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fms", ms);
  return buf;
}

RouteFigures Figures(const LatencyHistogram::Counts& counts, int64_t drops, int64_t total_us,
                     int64_t max_us) {
  RouteFigures f;
  for (int64_t c : counts) f.requests += c;
  f.drops = drops;
  if (f.requests == 0) return f;
  f.mean_ms = static_cast<double>(total_us) / static_cast<double>(f.requests) / 1000.0;
  // A bucket's middle can lie above the largest latency seen, hence the cap: a single request of
  // 1000 us reads back as 1007.5 from its bucket but is reported as 1.0 ms.
  auto pct = [&](double q) {
    return std::min(LatencyHistogram::Percentile(counts, f.requests, q),
                    static_cast<double>(max_us)) /
           1000.0;
  };
  f.p50_ms = pct(0.5);
  f.p90_ms = pct(0.9);
  f.p99_ms = pct(0.99);
  f.p999_ms = pct(0.999);
  f.max_ms = static_cast<double>(max_us) / 1000.0;
  return f;
}

}  // namespace

int LatencyHistogram::Bucket(uint64_t us) {
  if (us < kSub) return static_cast<int>(us);
  us = std::min(us, kMaxMicros);
  int msb = 63 - std::countl_zero(us);
  int shift = msb - kSubBits;
  // The shift leaves five bits, of which the mask drops the leading one. For 1000 us: msb 9, shift
  // 5, 1000 >> 5 = 31, so bucket 6 * 16 + 15 = 111. The clamped maximum has shift 36 and lands in
  // 607, the last bucket.
  return (shift + 1) * kSub + static_cast<int>((us >> shift) & (kSub - 1));
}

double LatencyHistogram::Middle(int bucket) {
  if (bucket < kSub) return bucket;
  int shift = bucket / kSub - 1;
  // Undoes Bucket: 111 gives shift 5, lower bound 31 << 5 = 992 and width 32, so the middle of
  // 992..1023 is 1007.5.
  double lower = static_cast<double>(static_cast<uint64_t>(kSub + bucket % kSub) << shift);
  double width = static_cast<double>(uint64_t{1} << shift);
  return lower + (width - 1) / 2;
}

double LatencyHistogram::Percentile(const Counts& counts, int64_t total, double q) {
  if (total <= 0) return 0;
  // The smallest value with at least q of all below or at it.
  auto rank = static_cast<int64_t>(std::ceil(q * static_cast<double>(total)));
  rank = std::max<int64_t>(rank, 1);
  int64_t seen = 0;
  for (int b = 0; b < kBuckets; ++b) {
    seen += counts[b];
    if (seen >= rank) return Middle(b);
  }
  return Middle(kBuckets - 1);
}

void Stats::Route::Add(Clock::duration took, bool dropped) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  // Cast to unsigned, a negative duration would land in the last bucket.
  if (us < 0) us = 0;
  buckets_[LatencyHistogram::Bucket(static_cast<uint64_t>(us))].fetch_add(
      1, std::memory_order_relaxed);
  total_us_.fetch_add(us, std::memory_order_relaxed);
  if (dropped) drops_.fetch_add(1, std::memory_order_relaxed);
  int64_t max = max_us_.load(std::memory_order_relaxed);
  // A failed exchange reloads max, so the loop ends once another thread has stored a value at
  // least as large.
  while (us > max && !max_us_.compare_exchange_weak(max, us, std::memory_order_relaxed)) {
  }
}

void Stats::Route::Drain(LatencyHistogram::Counts& counts, int64_t& drops, int64_t& total_us,
                         int64_t& max_us) {
  // Each exchange reads and zeroes in one step, so an Add running alongside counts in this window
  // or the next and is not lost.
  for (int b = 0; b < LatencyHistogram::kBuckets; ++b) {
    counts[b] = buckets_[b].load(std::memory_order_relaxed) == 0
                    ? 0
                    : buckets_[b].exchange(0, std::memory_order_relaxed);
  }
  drops = drops_.exchange(0, std::memory_order_relaxed);
  total_us = total_us_.exchange(0, std::memory_order_relaxed);
  max_us = max_us_.exchange(0, std::memory_order_relaxed);
}

Stats::Stats(std::string name, std::chrono::milliseconds window)
    : name_(std::move(name)), window_(window), window_start_(Clock::now()) {
  thread_ = std::thread([this] { Run(); });
}

Stats::~Stats() { Stop(); }

Stats::Route* Stats::AddRoute(const std::string& method, const std::string& path) {
  std::lock_guard lk(mu_);
  // Held by pointer so the address handed out stays valid when the vector grows. A repeated method
  // and path gets its own separate entry.
  routes_.push_back(std::unique_ptr<Route>(new Route(method, path)));
  return routes_.back().get();
}

void Stats::OnWindow(Listener listener) {
  std::lock_guard lk(mu_);
  listeners_.push_back(std::move(listener));
}

void Stats::Stop() {
  // A listener must not call this: it runs on the thread being joined.
  if (!stop_.Stop()) return;
  if (thread_.joinable()) thread_.join();
}

void Stats::Run() {
  for (;;) {
    Clock::time_point due;
    {
      std::lock_guard lk(mu_);
      due = window_start_ + window_;
    }
    bool stop = stop_.SleepUntil(due);
    // Comes before the stop check so that the last, usually shorter window is closed too.
    CloseWindow();
    if (stop) return;
  }
}

void Stats::CloseWindow() {
  StatsWindow w;
  w.name = name_;
  std::vector<Listener> listeners;
  LatencyHistogram::Counts all{};
  int64_t all_drops = 0, all_total_us = 0, all_max_us = 0;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    w.seconds = std::chrono::duration<double>(now - window_start_).count();
    window_start_ = now;
    w.end = std::chrono::system_clock::now();
    // Copied under the lock and called after it is released, so a listener may itself call
    // OnWindow or AddRoute without deadlock.
    listeners = listeners_;
    for (const auto& r : routes_) {
      LatencyHistogram::Counts counts;
      int64_t drops, total_us, max_us;
      r->Drain(counts, drops, total_us, max_us);
      RouteFigures f = Figures(counts, drops, total_us, max_us);
      f.method = r->method_;
      f.path = r->path_;
      w.routes.push_back(std::move(f));
      // Percentiles of routes cannot be combined afterwards, so the total gets its own from the
      // summed buckets.
      for (int b = 0; b < LatencyHistogram::kBuckets; ++b) all[b] += counts[b];
      all_drops += drops;
      all_total_us += total_us;
      all_max_us = std::max(all_max_us, max_us);
    }
  }
  w.total = Figures(all, all_drops, all_total_us, all_max_us);
  if (w.total.requests > 0) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "(%s) - qps: %.1f/s, drops: %lld, avg time: %s", name_.c_str(),
                  static_cast<double>(w.total.requests) / std::max(w.seconds, 1e-3),
                  static_cast<long long>(w.total.drops), Millis(w.total.mean_ms).c_str());
    log::Stat(buf);
  }
  for (const auto& l : listeners) l(w);
}

namespace {

class StatisticsGuard : public Guard {
 public:
  StatisticsGuard(std::shared_ptr<Stats> stats, Stats::Route* route)
      : stats_(std::move(stats)), route_(route) {}
  void After(Exchange& ex, Response& res) override {
    route_->Add(Clock::now() - ex.started, res.result_int() == 503);
  }

 private:
  // Keeps the counters behind route_ alive for as long as the guard.
  std::shared_ptr<Stats> stats_;
  Stats::Route* route_;
};

}  // namespace

Layer Statistics(std::shared_ptr<Stats> stats, const std::string& method, const std::string& path) {
  Stats::Route* route = stats->AddRoute(method, path);
  return std::make_shared<StatisticsGuard>(std::move(stats), route);
}

}  // namespace platform::http
