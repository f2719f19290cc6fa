#pragma once

// How much of a request body is held in memory, for those who read it. Apart from the
// HTTP frame so that the request log, which holds bodies too, needs nothing else of it.

#include <cstddef>
#include <cstdint>

namespace platform::http {

// The largest body held whole: a gzip body is, to be decoded, and so is any body read
// without a plan (the side listeners').
inline constexpr uint64_t kMaxBodyBytes = 32ull << 20;
// The most of a JSON body that binding reads; a gzip body also inflates to at most this.
inline constexpr size_t kMaxJsonBody = 8388608;
// The most of an unread body that the request log keeps.
inline constexpr size_t kMaxRecordedBody = 64 << 10;

}  // namespace platform::http
