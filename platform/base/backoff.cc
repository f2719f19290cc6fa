/*
 * Computes retry waits: the step grows on its own, and jitter touches only the wait handed out.
 */
#include "platform/base/backoff.h"

#include <algorithm>

namespace platform {
namespace {

// One generator per thread, so drawing needs no lock.
std::mt19937_64& ThreadRng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace

Backoff::Duration Jitter(Backoff::Duration d, double spread, std::mt19937_64& rng) {
  if (spread <= 0) return d;
  std::uniform_real_distribution<double> factor(1.0 - spread, 1.0 + spread);
  return std::chrono::duration_cast<Backoff::Duration>(d * factor(rng));
}

Backoff::Duration Jitter(Backoff::Duration d, double spread) {
  return Jitter(d, spread, ThreadRng());
}

Backoff::Duration Backoff::Wait(std::mt19937_64& rng) const {
  return Jitter(step_, p_.jitter, rng);
}

Backoff::Duration Backoff::Wait() const { return Wait(ThreadRng()); }

// From 500 ms with growth 2 and a max of 5000, the steps run 500, 1000, 2000, 4000, 5000; jitter
// comes after the cap, so a wait may exceed max.
void Backoff::Grow() {
  step_ = std::min(std::chrono::duration_cast<Duration>(step_ * p_.growth), p_.max);
}

Backoff::Duration Backoff::Next(std::mt19937_64& rng) {
  Duration wait = Wait(rng);
  Grow();
  return wait;
}

Backoff::Duration Backoff::Next() { return Next(ThreadRng()); }

}  // namespace platform
