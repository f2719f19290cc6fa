/*
 * Reads and raises the process's open-file limits through getrlimit and setrlimit.
 */
#include "platform/base/file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

FileLimit CurrentFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return {};
  return {static_cast<uint64_t>(r.rlim_cur), static_cast<uint64_t>(r.rlim_max)};
}

Result<FileLimit> RaiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return Err(std::string("getrlimit: ") + strerror(errno));
  if (r.rlim_cur < r.rlim_max) {
    // Raising the soft limit up to the hard one needs no privilege; the hard one is passed back
    // unchanged.
    r.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) return Err(std::string("setrlimit: ") + strerror(errno));
  }
  return CurrentFileLimit();
}

}  // namespace platform
