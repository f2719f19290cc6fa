#pragma once

#include "platform/http/types.h"

namespace platform::http::layers {

// A fault the inner layers throw becomes an empty 500, logged with the request dumped.
Layer Recover();

}  // namespace platform::http::layers
