#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace platform::resilience {

// The CPU load of the machine (or of its cgroup when one limits it), in per mille,
// sampled in the background four times a second and smoothed.
class CpuSampler {
 public:
  CpuSampler();
  ~CpuSampler();
  int64_t Usage() const { return usage_.load(std::memory_order_relaxed); }

 private:
  void Run();
  std::atomic<int64_t> usage_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Sheds requests while the CPU load is above the threshold, except while very few are
// in flight, so an overloaded instance still makes progress.
class Shedder {
 public:
  Shedder(const CpuSampler& cpu, int64_t threshold_per_mille)
      : cpu_(cpu), threshold_(threshold_per_mille) {}
  // True when the request may pass; the caller then calls Done.
  bool Allow();
  void Done() { in_flight_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  const CpuSampler& cpu_;
  int64_t threshold_;
  std::atomic<int64_t> in_flight_{0};
};

}  // namespace platform::resilience
