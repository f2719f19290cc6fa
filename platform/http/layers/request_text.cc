/*
 * Builds the request text that log lines use.
 */
#include "platform/http/layers/request_text.h"

namespace platform::http::layers {

std::string_view Header(const Request& req, bhttp::field f) { return req[f]; }

std::string_view RemoteAddr(const Exchange& ex) {
  auto fwd = ex.req["X-Forwarded-For"];
  return fwd.empty() ? std::string_view(ex.peer) : fwd;
}

std::string Dump(const Request& req) {
  // The version is one number, major times ten plus minor: 11 prints as "1.1".
  std::string d = std::string(req.method_string()) + " " + std::string(req.target()) + " HTTP/" +
                  std::to_string(req.version() / 10) + "." + std::to_string(req.version() % 10) +
                  "\r\n";
  for (const auto& h : req) {
    d += std::string(h.name_string()) + ": " + std::string(h.value()) + "\r\n";
  }
  d += "\r\n" + req.body();
  // The cut applies to the whole text, so long headers can leave little or none of the body.
  if (d.size() > kDumpLimit) d.resize(kDumpLimit);
  return d;
}

}  // namespace platform::http::layers
