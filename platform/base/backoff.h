#pragma once

// The wait before trying again after a failure: it starts at a first value and grows by a
// factor at each failure up to a cap, and each wait is jittered by a fraction of itself
// either way, so that threads and instances that failed together do not retry in step.
// A success starts it over.

#include <chrono>
#include <random>

namespace platform {

class Backoff {
 public:
  using Duration = std::chrono::steady_clock::duration;

  struct Policy {
    Duration first;
    Duration max;
    double growth = 2.0;
    double jitter = 0.25;  // a wait is the step times a factor in [1 - jitter, 1 + jitter]
  };

  explicit Backoff(Policy p) : p_(p), step_(p.first) {}

  // The wait for the current step, jittered; the step stays. Without a generator, the
  // calling thread's own.
  Duration Wait(std::mt19937_64& rng) const;
  Duration Wait() const;
  // The next step: `growth` times this one, `max` at the most.
  void Grow();
  // Wait, then Grow.
  Duration Next(std::mt19937_64& rng);
  Duration Next();
  void Reset() { step_ = p_.first; }
  Duration step() const { return step_; }

 private:
  Policy p_;
  Duration step_;
};

// `d` times a factor drawn evenly from [1 - spread, 1 + spread].
Backoff::Duration Jitter(Backoff::Duration d, double spread, std::mt19937_64& rng);
Backoff::Duration Jitter(Backoff::Duration d, double spread);

}  // namespace platform
