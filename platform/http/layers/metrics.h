#pragma once

#include <string>

#include "platform/http/types.h"

namespace platform::metrics {
class Registry;
}

namespace platform::http::layers {

// Observes each answer's status code and duration under the route's path in `registry`.
Layer Metrics(metrics::Registry* registry, std::string path);

}  // namespace platform::http::layers
