/*
 * Splits an address into host and port. The bracketed and the plain form each leave the port's
 * text and whether a colon was seen, and one shared check at the end applies the rules to them.
 */
#include "platform/base/host_port.h"

namespace platform {
namespace {

Error Refuse(HostPort::Fault f, const char* what) {
  return Error{what, ErrorDomain::kNone, static_cast<int>(f)};
}

}  // namespace

Result<HostPort> HostPort::Parse(std::string_view text, const Rules& rules) {
  HostPort out;
  std::string_view port;
  bool colon = false;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return Refuse(kNoClosingBracket, "missing ']'");
    out.host = std::string(text.substr(1, close - 1));
    out.bracketed = true;
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return Refuse(kAfterBracket, "not a colon after ']'");
      colon = true;
      port = text.substr(close + 2);
    }
  } else {
    // More than one colon means bare IPv6: "::1" has its first at 0 and its last at 1, while
    // "a:80" has one.
    size_t at = text.rfind(':');
    if (at != std::string_view::npos && text.find(':') != at) {
      return Refuse(kBareIpv6, "an IPv6 address needs brackets");
    }
    // Without a colon `at` is npos, and substr takes the whole text.
    out.host = std::string(text.substr(0, at));
    if (at != std::string_view::npos) {
      colon = true;
      port = text.substr(at + 1);
    }
  }
  if (out.host.empty()) return Refuse(kNoHost, "no host");
  out.port = rules.default_port;
  if (port.empty()) {
    if (colon && !rules.empty_port) return Refuse(kBadPort, "no port after the colon");
    return out;
  }
  if (rules.max_port_digits != 0 && port.size() > rules.max_port_digits) {
    return Refuse(kBadPort, "bad port");
  }
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Refuse(kBadPort, "bad port");
    p = p * 10 + (c - '0');
    // Checked at each digit, so p stays below 655360 and cannot overflow however long the text is.
    if (p > 65535) return Refuse(kBadPort, "bad port");
  }
  if (p == 0 && !rules.port_zero) return Refuse(kBadPort, "bad port");
  out.port = p;
  return out;
}

}  // namespace platform
