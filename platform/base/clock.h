#pragma once

#include <chrono>

namespace platform {

// gRPC takes deadlines on the system clock; ours are on the steady clock.
inline std::chrono::system_clock::time_point ToSystem(std::chrono::steady_clock::time_point t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             t - std::chrono::steady_clock::now());
}

}  // namespace platform
