/*
 * Before jitter the waits run 1 s, 1.6 s, 2.56 s, up to 120 s.
 */
#include "platform/rpc/backoff.h"

namespace platform::rpc {

Backoff ReconnectBackoff() {
  using std::chrono::seconds;
  return Backoff({.first = seconds(1), .max = seconds(120), .growth = 1.6, .jitter = 0.2});
}

}  // namespace platform::rpc
