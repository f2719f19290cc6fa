#pragma once

#include "platform/http/types.h"

namespace platform::http::layers {

// A line per answer (an error line, with the request dumped, for a 5xx; with `verbose`
// the request and the reply body too), and a slow-call line past half a second.
Layer AccessLog(bool verbose);

}  // namespace platform::http::layers
