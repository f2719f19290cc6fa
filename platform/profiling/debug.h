#pragma once

#include "platform/http/server.h"

namespace platform::profiling {

// Registers the runtime profile pages under "/debug/" on `mux`.
void RegisterDebugHandlers(http::Mux& mux);

}  // namespace platform::profiling
