#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

#include "platform/base/stop.h"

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
  StopSignal stop_;
  std::thread thread_;
};

// Sheds requests while the CPU load is above the threshold, except while very few are
// in flight, so an overloaded instance still makes progress.
class Shedder {
 public:
  // `usage` gives the load in per mille; it is read on every Allow, so it must be cheap
  // and safe on any thread (a test scripts it).
  Shedder(std::function<int64_t()> usage, int64_t threshold_per_mille)
      : usage_(std::move(usage)), threshold_(threshold_per_mille) {}
  // Sheds by the sampler's load; the sampler must outlive the shedder.
  Shedder(const CpuSampler& cpu, int64_t threshold_per_mille)
      : Shedder([&cpu] { return cpu.Usage(); }, threshold_per_mille) {}
  // True when the request may pass; the caller then calls Done.
  bool Allow();
  void Done() { in_flight_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::function<int64_t()> usage_;
  int64_t threshold_;
  std::atomic<int64_t> in_flight_{0};
};

}  // namespace platform::resilience
