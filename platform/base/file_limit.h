#pragma once

// The process's limit on open files.

#include <cstdint>

#include "platform/base/result.h"

namespace platform {

struct FileLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// Raises the soft limit on open files to the hard one: service managers start a process
// with a small soft limit (systemd: 1024) and a far higher hard one, which a server with
// thousands of clients needs. Returns the limits in force afterwards.
Result<FileLimit> RaiseFileLimit();

// The limits in force.
FileLimit CurrentFileLimit();

}  // namespace platform
