#pragma once

// How a request shows in the layers' log lines.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/types.h"

namespace platform::http::layers {

// A dumped request (and a logged reply body) is cut at this many bytes.
constexpr size_t kDumpLimit = 1024;

std::string_view Header(const Request& req, bhttp::field f);

// The client's address: the X-Forwarded-For header as sent, else the peer.
std::string_view RemoteAddr(const Exchange& ex);

// The request as it came on the wire (request line, headers, body), at most kDumpLimit
// bytes.
std::string Dump(const Request& req);

}  // namespace platform::http::layers
