#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace platform::trace {

// The span encoders' output: many small appends without std::string's checks on each,
// which cost more than the encoding itself.
class OutBuffer {
 public:
  explicit OutBuffer(size_t reserve) { s_.resize(std::max<size_t>(reserve, 64)); }

  // `k` bytes to write into, at the end.
  char* Room(size_t k) {
    if (n_ + k > s_.size()) s_.resize(std::max(s_.size() * 2, n_ + k));
    char* p = s_.data() + n_;
    n_ += k;
    return p;
  }
  void Put(std::string_view v) { std::memcpy(Room(v.size()), v.data(), v.size()); }
  void Put(char c) { *Room(1) = c; }
  void PutInt(int64_t v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    Put(std::string_view(b, static_cast<size_t>(r.ptr - b)));
  }
  std::string Take() {
    s_.resize(n_);
    return std::move(s_);
  }

 private:
  std::string s_;
  size_t n_ = 0;
};

}  // namespace platform::trace
