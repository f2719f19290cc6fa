#pragma once

#include <cstdint>

#include "platform/http/types.h"

namespace platform::http::layers {

// Refuses a declared length above the limit, then reads the body by its plan (body.h),
// refusing it as soon as the bytes read pass the limit (chunked bodies declare no length);
// with no limit set (`max_bytes` <= 0) any size is read, and only what is read is held. A
// client that waits for "100 Continue" is left waiting until something reads the body.
Layer BodyLimit(int64_t max_bytes);

}  // namespace platform::http::layers
