#pragma once

// The wait before connecting again to an address that could not be reached: from 1 s,
// growing by 1.6 at each failure up to 120 s, each wait jittered by up to a fifth either
// way so that threads and instances do not retry in step. A connection that becomes
// ready starts it over.

#include <chrono>
#include <random>

#include "platform/rpc/clock.h"

namespace platform::rpc {

class Backoff {
 public:
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kMax{120};

  // The next wait; the one after grows.
  TimePoint::duration Next(std::mt19937_64& rng);
  void Reset() { base_ = kFirst; }

 private:
  TimePoint::duration base_ = kFirst;
};

}  // namespace platform::rpc
