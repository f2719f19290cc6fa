#pragma once

// Request statistics per route, by the minute: requests, drops (answers 503), mean and
// percentile latencies. Each closed window writes one statistics line and is handed to
// whoever listens (the report to MetricsUrl). Counting is lock-free: a handful of atomic
// increments per request.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/stop.h"
#include "platform/http/types.h"

namespace platform::http {

// The figures of one route, or of all of them, over one window.
struct RouteFigures {
  std::string method;  // empty for the total
  std::string path;
  int64_t requests = 0;
  int64_t drops = 0;
  double mean_ms = 0;
  double p50_ms = 0;
  double p90_ms = 0;
  double p99_ms = 0;
  double p999_ms = 0;
  double max_ms = 0;
};

struct StatsWindow {
  std::string name;  // the service's
  std::chrono::system_clock::time_point end;
  double seconds = 0;                // the window's length
  std::vector<RouteFigures> routes;  // every route, in the order they were added
  RouteFigures total;
};

// Latencies in log-linear buckets of microseconds: exact below 16 us, then 16 buckets per
// power of two, so a percentile read back is within about 3% of the true value.
class LatencyHistogram {
 public:
  static constexpr int kBuckets = 38 * 16;
  using Counts = std::array<int64_t, kBuckets>;

  static int Bucket(uint64_t micros);
  // The middle of a bucket, in microseconds.
  static double Middle(int bucket);
  // The value below which a fraction `q` of the counted latencies lie, in microseconds.
  static double Percentile(const Counts& counts, int64_t total, double q);
};

class Stats {
 public:
  // One route's counters for the current window.
  class Route {
   public:
    void Add(std::chrono::steady_clock::duration took, bool dropped);

   private:
    friend class Stats;
    Route(std::string method, std::string path)
        : method_(std::move(method)), path_(std::move(path)) {}
    // Moves the counters out, leaving them at zero.
    void Drain(LatencyHistogram::Counts& counts, int64_t& drops, int64_t& total_us,
               int64_t& max_us);
    std::string method_, path_;
    std::array<std::atomic<int64_t>, LatencyHistogram::kBuckets> buckets_{};
    std::atomic<int64_t> drops_{0};
    std::atomic<int64_t> total_us_{0};
    std::atomic<int64_t> max_us_{0};
  };

  using Listener = std::function<void(const StatsWindow&)>;

  explicit Stats(std::string name, std::chrono::milliseconds window = std::chrono::minutes(1));
  ~Stats();

  // The counters of a route; they live as long as this object.
  Route* AddRoute(const std::string& method, const std::string& path);
  // Called with every closed window, on the statistics thread; must not block.
  void OnWindow(Listener listener);
  // Closes the current window (its figures are written and handed on like any other)
  // and ends the thread. Later calls do nothing.
  void Stop();

 private:
  void Run();
  void CloseWindow();

  const std::string name_;
  const std::chrono::milliseconds window_;
  StopSignal stop_;
  std::mutex mu_;  // guards everything below; never taken by Route::Add
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<Listener> listeners_;
  std::chrono::steady_clock::time_point window_start_;
  std::thread thread_;
};

// The statistics layer of one route: counts its answers and their latency.
Layer Statistics(std::shared_ptr<Stats> stats, const std::string& method, const std::string& path);

}  // namespace platform::http
