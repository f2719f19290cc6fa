#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/types.h"

namespace platform::http::layers {

// Inflates a body sent with Content-Encoding gzip before the inner layers see it; a body
// that does not inflate is refused with 400.
Layer GzipDecode();

// Inflates a gzip body, at most `limit` bytes of output.
Result<std::string> Gunzip(const std::string& in, size_t limit);
// The same, and `tap` sees every byte of the output as it is decoded, up to `tap_limit`
// bytes; past that the error's HTTP status is 413.
Result<std::string> Gunzip(const std::string& in, size_t limit,
                           const std::function<void(std::string_view)>& tap, size_t tap_limit);

}  // namespace platform::http::layers
