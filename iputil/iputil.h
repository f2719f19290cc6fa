#pragma once

#include <string>

namespace iputil {

// The machine's first internal IPv4 address (interfaces in system order, skipping those
// that are down or loopback), or empty text.
std::string InternalIp();

}  // namespace iputil
