#pragma once

#include <memory>

#include "platform/http/types.h"

namespace platform::resilience {
class Shedder;
}

namespace platform::http::layers {

// Refuses with 503 what the shedder sheds (the CPU load above its threshold); a request
// it lets through counts as in flight until its answer is made, or its fault thrown.
Layer Shedding(std::shared_ptr<resilience::Shedder> shedder);

}  // namespace platform::http::layers
