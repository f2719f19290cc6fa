#pragma once

// One backend address on one io thread: its connections (one, or a few more when the
// server's stream limit is reached), its load for the balancer, and its reconnect rhythm.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rpc/backoff.h"
#include "platform/rpc/balancer.h"
#include "platform/rpc/clock.h"
#include "platform/rpc/conn.h"
#include "platform/rpc/target.h"

namespace platform::rpc {

struct Pool {
  Pool(Address a, AddrStats* s, std::unique_ptr<Timer> retry)
      : addr(std::move(a)), stats(s), retry(std::move(retry)) {}

  // The balancer's load: the latency average and the calls in flight, each counted from 1
  // so that a zero in one does not hide the other.
  int64_t Load() const { return (ewma_us + 1) * (in_flight + 1); }
  // Adds a call's time to the latency average, which weighs the latest a tenth.
  void Observe(TimePoint::duration took);

  bool Ready() const;       // a connection takes calls now
  bool Connecting() const;  // a connection is on its way
  // Connections that take or will take calls (not draining, not closed).
  size_t Usable() const;
  // Of the connections that may start one more stream, the one with the fewest; or none.
  Conn* FreeConn() const;
  // Takes `c` out of the pool; the caller keeps it alive while it is still running.
  std::shared_ptr<Conn> Remove(Conn* c);
  bool Holds(const Conn* c) const;

  Address addr;
  AddrStats* stats;
  std::vector<std::shared_ptr<Conn>> conns;
  int64_t ewma_us = 0;
  int64_t in_flight = 0;
  Backoff backoff = ReconnectBackoff();
  TimePoint last_attempt{};
  bool retry_armed = false;
  std::string last_error;
  bool retired = false;  // gone from the address list; kept until its calls end
  std::unique_ptr<Timer> retry;
};

}  // namespace platform::rpc
