#pragma once

// Spans as a Jaeger Batch in Thrift's binary protocol: the body of a POST with the
// content type application/x-thrift to the collector's /api/traces.

#include <string>
#include <string_view>
#include <vector>

#include "platform/trace/span.h"

namespace platform::trace {

// `host` goes into the process tags as "hostname" when not empty.
std::string EncodeJaeger(const std::vector<Span>& spans, std::string_view service,
                         std::string_view host);

}  // namespace platform::trace
