#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/types.h"

namespace platform::http {

// The path of a request target, still escaped: the origin form's part before "?", or the
// path of the absolute form ("http://host:port/path?query") that forward proxies send.
std::string_view TargetPath(std::string_view target);

// Repeated slashes become one, "." and ".." resolve, a trailing slash goes.
std::string CleanPath(std::string_view path);

// Decodes %XX escapes; false when an escape is malformed.
bool UnescapePath(std::string_view in, std::string& out);

// Exact routes per method.
class Router {
 public:
  void Add(const std::string& method, const std::string& path, Handler h);

  enum class Outcome { kFound, kMethodNotAllowed, kNotFound };
  struct Match {
    Outcome outcome;
    const Handler* handler = nullptr;
    std::string allow;  // for kMethodNotAllowed: the methods joined by ", "
  };
  Match Find(const std::string& method, const std::string& clean_path) const;

 private:
  std::map<std::string, std::map<std::string, Handler>> by_path_;  // path -> method -> handler
};

}  // namespace platform::http
