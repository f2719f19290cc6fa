#pragma once

#include <memory>
#include <string>

#include "platform/http/types.h"

namespace platform::trace {
class Tracer;
}

namespace platform::http::layers {

// A trace per request (joined from an incoming W3C traceparent, whose sampled flag is
// followed) and its server span; the trace reaches the logic's logger and the backend
// call, and the span is recorded when the trace is sampled and exported.
Layer Tracing(std::shared_ptr<trace::Tracer> tracer, std::string route);

}  // namespace platform::http::layers
