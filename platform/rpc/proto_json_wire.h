#pragma once

// What the renderers that write a reply's JSON straight from its protobuf bytes (generated
// by render_gen beside the ones that read a parsed message) share: reading the wire form by
// the rules of protobuf's own parser, so that bytes it refuses are refused here too, and
// the output with the JSON writer's first failure.
//
// The rules, as protobuf's parser applies them: a tag has at most five bytes and a varint
// at most ten (bits past 32 and 64 are dropped); a length has at most five bytes and is
// under 2 GiB; nothing may run past the end of the message it is in. A tag of field 0,
// an end of group without its start, and wire types 6 and 7 are refused; groups must end
// with their own number. Sub-messages and groups nest at most kMaxDepth levels below the
// outer message. A field whose number the schema lacks, or that comes with another wire
// type than its own, is skipped (checked all the same); a string field must be UTF-8.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform::rpc {

// The outcome of rendering from the wire: whether the bytes decode as the message at all
// (when they do not, nothing else holds), and the JSON writer's outcome (a float that is
// NaN or infinite has no JSON form, as with the message renderers).
struct WireResult {
  bool decoded = false;
  Status written;
};

namespace wire {

// protobuf's default recursion limit.
inline constexpr int kMaxDepth = 100;

bool ReadVarintSlow(const char*& p, const char* end, uint64_t& v);
bool ReadTagSlow(const char*& p, const char* end, uint32_t& tag);
bool ReadSizeSlow(const char*& p, const char* end, uint32_t& size);

inline bool ReadVarint(const char*& p, const char* end, uint64_t& v) {
  if (p < end && static_cast<unsigned char>(*p) < 0x80) {
    v = static_cast<unsigned char>(*p++);
    return true;
  }
  return ReadVarintSlow(p, end, v);
}

inline bool ReadTag(const char*& p, const char* end, uint32_t& tag) {
  if (p < end && static_cast<unsigned char>(*p) < 0x80) {
    tag = static_cast<unsigned char>(*p++);
    return true;
  }
  return ReadTagSlow(p, end, tag);
}

// A length-delimited value: its bytes, which must end before `end`.
inline bool ReadDelimited(const char*& p, const char* end, std::string_view& v) {
  uint32_t size;
  if (p < end && static_cast<unsigned char>(*p) < 0x80) {
    size = static_cast<unsigned char>(*p++);
  } else if (!ReadSizeSlow(p, end, size)) {
    return false;
  }
  if (size > static_cast<size_t>(end - p)) return false;
  v = std::string_view(p, size);
  p += size;
  return true;
}

inline bool ReadFixed32(const char*& p, const char* end, uint64_t& v) {
  if (end - p < 4) return false;
  uint32_t x;
  std::memcpy(&x, p, 4);  // little-endian hosts only, as the generated protobuf code
  v = x;
  p += 4;
  return true;
}

inline bool ReadFixed64(const char*& p, const char* end, uint64_t& v) {
  if (end - p < 8) return false;
  std::memcpy(&v, p, 8);
  p += 8;
  return true;
}

// Skips one field of a message at nesting `depth` whose tag has been read: false when it
// is malformed (the end of a group without its start included).
bool SkipField(uint32_t tag, const char*& p, const char* end, int depth);

inline int32_t ZigZag32(uint64_t raw) {
  auto n = static_cast<uint32_t>(raw);
  return static_cast<int32_t>((n >> 1) ^ (~(n & 1) + 1));
}
inline int64_t ZigZag64(uint64_t n) { return static_cast<int64_t>((n >> 1) ^ (~(n & 1) + 1)); }
inline float AsFloat(uint64_t raw) {
  auto bits = static_cast<uint32_t>(raw);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
inline double AsDouble(uint64_t raw) {
  double d;
  std::memcpy(&d, &raw, 8);
  return d;
}

// The rendering's text, written through a cursor into `s` (past what it holds already)
// with room made in steps rather than at every append; and the first failure of the JSON
// writer in it. Rendering goes on past a failure, since what follows may still not decode
// (and that outcome wins); Finish then cuts the text where the failure was met, as a
// renderer that stops there would have left it. `s` holds the text once the Out is
// finished or gone.
class Out {
 public:
  // `expect`: about how many bytes the rendering will take, reserved at once.
  explicit Out(std::string& s, size_t expect = 0);
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { Trim(); }

  size_t size() const { return static_cast<size_t>(p_ - s_.data()); }
  char& Back() { return p_[-1]; }

  // Fixed text: its length is known where it is written.
  template <size_t N>
  void Lit(const char (&text)[N]) {
    Reserve(N - 1);
    std::memcpy(p_, text, N - 1);
    p_ += N - 1;
  }
  void Char(char c) {
    Reserve(1);
    *p_++ = c;
  }
  // The end of an object or array whose members are each written with a comma after them.
  void Close(char c) {
    if (Back() == ',') {
      Back() = c;
    } else {
      Char(c);
    }
  }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v) {
    if (v) {
      Lit("true");
    } else {
      Lit("false");
    }
  }
  void Float(double v, bool is32);
  // A string field: written as json::AppendString writes valid text, with the one check
  // of its UTF-8 in the same pass; false at the first byte that is not part of valid
  // UTF-8 (the text is then left half written).
  bool Text(std::string_view v);
  // A bytes field, as json::AppendString writes it (anything not UTF-8 as U+FFFD).
  void Bytes(std::string_view v);

  // Drops what was written from `mark` on, failures met there included.
  void Rewind(size_t mark) {
    p_ = s_.data() + mark;
    if (failed_ && failed_at_ >= mark) failed_ = false;
  }
  Status Finish();

 private:
  void Reserve(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) Grow(n);
  }
  void Grow(size_t n);
  void Trim() { s_.resize(size()); }
  // Hands `s_` to a writer that appends to a std::string, and takes it back.
  template <class F>
  void Through(F&& f);

  std::string& s_;
  char* p_;
  char* end_;
  bool failed_ = false;
  size_t failed_at_ = 0;
  Status error_;
};

}  // namespace wire
}  // namespace platform::rpc
