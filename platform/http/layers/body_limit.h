#pragma once

#include <cstdint>

#include "platform/http/types.h"

namespace platform::http::layers {

// Refuses a declared length above the limit, then reads the body into memory, refusing
// it as soon as the bytes read pass the limit (chunked bodies declare no length). With
// no limit set (`max_bytes` <= 0), the in-memory cap still holds.
Layer BodyLimit(int64_t max_bytes);

}  // namespace platform::http::layers
