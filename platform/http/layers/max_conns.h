#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/http/types.h"

namespace platform::http::layers {

// Refuses with 503 while `limit` requests hold the count `in_flight` (shared by every
// route of the server); a request holds it until its answer is made, or its fault thrown.
Layer MaxConns(std::shared_ptr<std::atomic<int64_t>> in_flight, int64_t limit);

}  // namespace platform::http::layers
