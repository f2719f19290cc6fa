#pragma once

#include <chrono>

#include "platform/http/types.h"

namespace platform::http::layers {

// Bounds the inner layers to `limit`: when it passes first the answer is 503 "Request
// Timeout" (499 when the client has gone), the request's context is cancelled and the
// connection closes after the answer.
Layer TimeLimit(std::chrono::milliseconds limit);

}  // namespace platform::http::layers
