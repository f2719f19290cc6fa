#pragma once

#include "platform/http/mux.h"

namespace platform::profiling {

class RecentCalls;

// Registers the runtime profile pages under "/debug/" on `mux`; the pages of recent
// calls read `recent`, which must outlive the mux.
void RegisterDebugHandlers(http::Mux& mux, const RecentCalls& recent);

}  // namespace platform::profiling
