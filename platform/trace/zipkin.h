#pragma once

// Spans in Zipkin's v2 JSON form: the body of a POST to /api/v2/spans.

#include <string>
#include <string_view>
#include <vector>

#include "platform/trace/span.h"

namespace platform::trace {

std::string EncodeZipkin(const std::vector<Span>& spans, std::string_view service);

}  // namespace platform::trace
