#pragma once

// "host:port" as configuration, targets and URLs write an address: a name or IPv4
// address, or an IPv6 address in brackets, and an optional port. One reading for every
// caller; what each accepts beyond it (a default port, port 0, "host:" with nothing after
// the colon) is its own rule, and each words its errors itself from the fault's code.

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform {

struct HostPort {
  // What a caller accepts beyond the common reading.
  struct Rules {
    int default_port = 0;        // when no port is written
    bool port_zero = false;      // port 0 is an address
    bool empty_port = true;      // "host:" and "[v6]:" take the default port
    size_t max_port_digits = 0;  // a longer port is refused ("000080"); 0: no limit
  };

  // Why a text is not an address; the code of the error Parse returns.
  enum Fault {
    kNoClosingBracket = 1,  // "[v6"
    kAfterBracket,          // "[v6]x": not a colon after the bracket
    kBareIpv6,              // "a:b:c": more than one colon without brackets
    kNoHost,                // ":80", "[]:80", ""
    kBadPort,               // not digits, past 65535, 0 unless allowed, empty unless allowed
  };

  // Reads `text`; the error's code is a Fault and its text names the fault alone.
  static Result<HostPort> Parse(std::string_view text, const Rules& rules);

  std::string host;  // IPv6 without its brackets
  int port = 0;      // the default when none is written
  bool bracketed = false;
};

}  // namespace platform
