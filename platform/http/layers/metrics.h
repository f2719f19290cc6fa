#pragma once

#include <string>

#include "platform/http/types.h"

namespace platform::http::layers {

// Observes each answer's status code and duration under the route's path.
Layer Metrics(std::string path);

}  // namespace platform::http::layers
