#pragma once

// Power of two choices over the backend addresses with a ready connection: of two drawn
// at random, the one with the lower load, where the load combines a moving average of
// the address's latency with its calls in flight. Each io thread balances its own calls;
// the figures summed over the threads go into a statistics line once a minute.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace platform::rpc {

struct Pool;
struct Shared;

// Addresses a client balances over at most; a longer list is cut to a random choice.
constexpr size_t kMaxAddresses = 32;

// Balancer figures of one address, over every thread, for the statistics line.
struct AddrStats {
  std::atomic<int64_t> requests{0};  // calls started since the last line
  std::atomic<int64_t> load{0};      // the latest load a thread saw
};

// The pool to send a call to, or none when no pool has a ready connection.
Pool* PickP2c(const std::vector<std::unique_ptr<Pool>>& pools, std::mt19937_64& rng);

// Writes the "p2c - " statistics line when a minute has passed since the last one (the
// first minute starts with the first call); `at` is now.
void MaybeLogBalancerStats(Shared& shared, std::chrono::steady_clock::time_point at);

}  // namespace platform::rpc
