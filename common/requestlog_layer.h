#pragma once

// The request-log middleware: the innermost layer of every route, between the frame's
// exchange and the recorder.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/requestlog.h"
#include "platform/http/types.h"

namespace common {

// What the recorder reads of an exchange; views into `ex`.
RequestRecord RecordOf(const platform::http::Exchange& ex);

// Runs the handler, then records the request, also when the handler faulted (the fault
// then goes on to the fault catcher). The arguments must outlive the server.
platform::http::Layer MgoLogMiddleware(Recorder& recorder, const std::string& tableName,
                                       const std::vector<std::unique_ptr<re2::RE2>>& ExcludeUrl,
                                       int64_t c);

}  // namespace common
