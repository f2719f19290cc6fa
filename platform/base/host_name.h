#pragma once

// The machine's name, as the log's folders, the trace spans and the statistics reports
// name the instance.

#include <string>

namespace platform {

// gethostname's answer; empty when it fails.
std::string HostName();

}  // namespace platform
