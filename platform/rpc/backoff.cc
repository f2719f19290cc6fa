#include "platform/rpc/backoff.h"

#include <algorithm>

namespace platform::rpc {

TimePoint::duration Backoff::Next(std::mt19937_64& rng) {
  using D = TimePoint::duration;
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  auto wait = std::chrono::duration_cast<D>(base_ * jitter(rng));
  base_ = std::min<D>(std::chrono::duration_cast<D>(base_ * 1.6), kMax);
  return wait;
}

}  // namespace platform::rpc
