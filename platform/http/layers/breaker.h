#pragma once

#include <memory>
#include <string>

#include "platform/http/types.h"

namespace platform::resilience {
class Breaker;
}

namespace platform::http::layers {

// Refuses with 503 while the route's breaker is open, and marks each answer the inner
// layers give: a 5xx as a failure, anything else as a success, an answer that is the
// client's doing not at all. `name` ("METHOD://path") names the route in the log.
Layer BreakerLayer(std::shared_ptr<resilience::Breaker> breaker, std::string name);

}  // namespace platform::http::layers
