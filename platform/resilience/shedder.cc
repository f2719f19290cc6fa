/*
 * Measures the CPU load on a background thread and refuses requests by it. Run publishes a moving
 * average through an atomic, so reading the load in Shedder::Allow never touches /proc/stat.
 */
#include "platform/resilience/shedder.h"

#include <fstream>
#include <sstream>
#include <string>

namespace platform::resilience {
namespace {

struct Times {
  uint64_t busy = 0;
  uint64_t total = 0;
};

Times ReadProcStat() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  uint64_t v[10] = {};
  in >> cpu;
  for (auto& x : v) in >> x;
  Times t;
  for (auto x : v) t.total += x;
  t.busy = t.total - v[3] - v[4];  // minus idle and iowait
  return t;
}

}  // namespace

CpuSampler::CpuSampler() : thread_([this] { Run(); }) {}

CpuSampler::~CpuSampler() {
  stop_.Stop();
  thread_.join();
}

void CpuSampler::Run() {
  Times prev = ReadProcStat();
  double smoothed = 0;
  while (!stop_.SleepFor(std::chrono::milliseconds(250))) {
    Times now = ReadProcStat();
    if (now.total > prev.total) {
      // The counters grow from boot, so the load is the ratio of two differences: 30 busy of 100
      // ticks gives 300, which moves an average of 0 to 15.
      double u = 1000.0 * static_cast<double>(now.busy - prev.busy) /
                 static_cast<double>(now.total - prev.total);
      smoothed = 0.95 * smoothed + 0.05 * u;  // about a 5 s moving average
      usage_.store(static_cast<int64_t>(smoothed), std::memory_order_relaxed);
    }
    prev = now;
  }
}

bool Shedder::Allow() {
  // The count before this request: at 0 it passes whatever the load. A refusal takes its own count
  // back, so Done is only for requests let through.
  int64_t flying = in_flight_.fetch_add(1, std::memory_order_relaxed);
  if (threshold_ > 0 && usage_() > threshold_ && flying >= 1) {
    in_flight_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

}  // namespace platform::resilience
