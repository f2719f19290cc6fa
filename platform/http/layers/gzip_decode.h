#pragma once

#include <cstddef>
#include <string>

#include "platform/http/types.h"

namespace platform::http::layers {

// Inflates a body sent with Content-Encoding gzip before the inner layers see it; a body
// that does not inflate is refused with 400.
Layer GzipDecode();

// Inflates a gzip body, at most `limit` bytes of output.
Result<std::string> Gunzip(const std::string& in, size_t limit);

}  // namespace platform::http::layers
