/*
 * Chooses the pool for a call by comparing two random ready ones, and sums up each address's
 * figures in a log line at most once a minute.
 */
#include "platform/rpc/balancer.h"

#include <array>

#include "platform/log/log.h"
#include "platform/rpc/pool.h"
#include "platform/rpc/shared_state.h"

namespace platform::rpc {

Pool* PickP2c(const std::vector<std::unique_ptr<Pool>>& pools, std::mt19937_64& rng) {
  std::array<Pool*, kMaxAddresses> ready;
  size_t n = 0;
  for (auto& p : pools) {
    if (n < ready.size() && p->Ready()) ready[n++] = p.get();
  }
  if (n <= 1) return n ? ready[0] : nullptr;
  std::uniform_int_distribution<size_t> d(0, n - 1);
  size_t a = d(rng), b = d(rng);
  // An equal draw moves on to the next pool, so two different ones are compared: with n = 3 and a
  // = b = 2, b becomes 0.
  if (a == b) b = (a + 1) % n;
  return ready[a]->Load() <= ready[b]->Load() ? ready[a] : ready[b];
}

void MaybeLogBalancerStats(Shared& shared, TimePoint at) {
  auto now = at.time_since_epoch().count();
  auto last = shared.last_stat.load(std::memory_order_relaxed);
  if (now - last < std::chrono::duration_cast<TimePoint::duration>(std::chrono::minutes(1)).count())
    return;
  // Of the threads that see the minute over, one wins the exchange and writes the line.
  if (!shared.last_stat.compare_exchange_strong(last, now)) return;
  if (last == 0) return;  // the first minute starts now
  std::string line;
  auto addrs = shared.Addresses();
  for (const auto& a : *addrs) {
    AddrStats* s = shared.StatsFor(a.text);
    if (&a != &addrs->front()) line += "; ";
    line += "conn: " + a.text + ", load: " + std::to_string(s->load.load()) +
            ", reqs: " + std::to_string(s->requests.exchange(0));
  }
  log::Stat("p2c - " + line);
}

}  // namespace platform::rpc
