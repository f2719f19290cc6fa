/*
 * Turns a request target into a lookup key and finds the handler stored under it. Dispatch cuts
 * the path out with TargetPath, decodes it with UnescapePath and only then cleans it, so an
 * escaped slash or dot counts like a plain one when segments are resolved. Router compares whole
 * paths exactly and cleans nothing itself, so routes must be added under clean paths to be found.
 */
#include "platform/http/router.h"

namespace platform::http {

bool IsClean(std::string_view p) {
  if (p.empty() || p.front() != '/' || (p.size() > 1 && p.back() == '/')) return false;
  // No empty, "." or ".." segment.
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string_view rest = p.substr(i + 1);
    if (rest.empty()) return p.size() == 1;
    if (rest.front() == '/') return false;
    if (rest.front() == '.') {
      // The segment is refused only if it ends right after its one or two dots, so "/.a" and
      // "/..." stay clean.
      size_t dots = rest.size() > 1 && rest[1] == '.' ? 2 : 1;
      if (rest.size() == dots || rest[dots] == '/') return false;
    }
  }
  return true;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      // At the root there is nothing to drop, so "/../a/./b/../c" gives "/a/c".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) (out += '/') += s;
  return out.empty() ? "/" : out;
}

bool IsAbsoluteForm(std::string_view target) {
  size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0 ||
      !std::isalpha(static_cast<unsigned char>(target.front()))) {
    return false;
  }
  for (size_t i = 0; i < sep; ++i) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string_view TargetPath(std::string_view target) {
  if (!target.empty() && target.front() != '/' && IsAbsoluteForm(target)) {
    // The authority ends at the path, the query or the end.
    size_t path = target.find_first_of("/?", target.find("://") + 3);
    target = path == std::string_view::npos ? std::string_view() : target.substr(path);
  }
  return target.substr(0, target.find('?'));
}

bool UnescapePath(std::string_view in, std::string& out) {
  if (in.find('%') == std::string_view::npos) {
    out.assign(in);
    return true;
  }
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Checking both digits first keeps std::stoi from throwing on text that is not hex.
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      return false;
    }
    // Decoded output is not scanned again: "%2541" becomes "%41".
    out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return true;
}

void Router::Add(const std::string& method, const std::string& path, Handler h) {
  by_path_[path][method] = std::move(h);
}

Router::Match Router::Find(std::string_view method, std::string_view clean_path) const {
  auto it = by_path_.find(clean_path);
  if (it == by_path_.end()) return {Outcome::kNotFound, nullptr, {}};
  auto m = it->second.find(method);
  // The handler pointer leads into the map, so it holds only while the router lives.
  if (m != it->second.end()) return {Outcome::kFound, &m->second, {}};
  std::string allow;
  for (const auto& [name, _] : it->second) {
    if (!allow.empty()) allow += ", ";
    allow += name;
  }
  return {Outcome::kMethodNotAllowed, nullptr, allow};
}

}  // namespace platform::http
