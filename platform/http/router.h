#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/types.h"

namespace platform::http {

// Whether a request target is in the absolute form, "scheme://authority[/path][?query]".
bool IsAbsoluteForm(std::string_view target);

// The path of a request target, still escaped: the origin form's part before "?", or the
// path of the absolute form ("http://host:port/path?query") that forward proxies send.
std::string_view TargetPath(std::string_view target);

// Whether CleanPath would leave `path` as it is.
bool IsClean(std::string_view path);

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
  Match Find(std::string_view method, std::string_view clean_path) const;

 private:
  // path -> method -> handler; looked up by views
  std::map<std::string, std::map<std::string, Handler, std::less<>>, std::less<>> by_path_;
};

}  // namespace platform::http
