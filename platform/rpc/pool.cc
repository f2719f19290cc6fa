/*
 * Scans one address's short connection list to report its state and pick the least busy
 * connection, and keeps its latency average.
 */
#include "platform/rpc/pool.h"

namespace platform::rpc {

// An average of 0 means no sample yet, so the first is taken whole. After 1000, a sample of 2000
// gives (9000 + 2000) / 10 = 1100.
void Pool::Observe(TimePoint::duration took) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  ewma_us = ewma_us == 0 ? us : (ewma_us * 9 + us) / 10;
}

bool Pool::Ready() const {
  for (const auto& c : conns) {
    if (c->state() == Conn::State::kReady) return true;
  }
  return false;
}

bool Pool::Connecting() const {
  for (const auto& c : conns) {
    if (c->state() == Conn::State::kConnecting) return true;
  }
  return false;
}

size_t Pool::Usable() const {
  size_t n = 0;
  for (const auto& c : conns) {
    auto s = c->state();
    if (s == Conn::State::kReady || s == Conn::State::kConnecting) ++n;
  }
  return n;
}

Conn* Pool::FreeConn() const {
  Conn* best = nullptr;
  for (const auto& c : conns) {
    if (c->CanStart() && (!best || c->active() < best->active())) best = c.get();
  }
  return best;
}

// The reference is moved out before the erase, so the connection survives it; null when not held.
std::shared_ptr<Conn> Pool::Remove(Conn* c) {
  std::shared_ptr<Conn> keep;
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if (it->get() == c) {
      keep = std::move(*it);
      conns.erase(it);
      break;
    }
  }
  return keep;
}

bool Pool::Holds(const Conn* c) const {
  for (const auto& x : conns) {
    if (x.get() == c) return true;
  }
  return false;
}

}  // namespace platform::rpc
