/*
 * Wraps gethostname, keeping the buffer's last byte as a terminator.
 */
#include "platform/base/host_name.h"

#include <unistd.h>

namespace platform {

std::string HostName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

}  // namespace platform
