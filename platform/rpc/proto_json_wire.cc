#include "platform/rpc/proto_json_wire.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <climits>

#include "platform/json/utf8.h"
#include "platform/json/writer.h"

namespace platform::rpc::wire {

static_assert(std::endian::native == std::endian::little,
              "fixed-width wire values are read as the host's own");

bool ReadVarintSlow(const char*& p, const char* end, uint64_t& v) {
  uint64_t r = 0;
  for (int i = 0; i < 10 && p + i < end; ++i) {
    uint64_t b = static_cast<unsigned char>(p[i]);
    r |= (b & 0x7f) << (7 * i);  // the tenth byte's bits past 64 fall off
    if (b < 0x80) {
      p += i + 1;
      v = r;
      return true;
    }
  }
  return false;
}

bool ReadTagSlow(const char*& p, const char* end, uint32_t& tag) {
  uint32_t r = 0;
  for (int i = 0; i < 5 && p + i < end; ++i) {
    uint32_t b = static_cast<unsigned char>(p[i]);
    r |= (b & 0x7f) << (7 * i);  // the fifth byte's bits past 32 fall off
    if (b < 0x80) {
      p += i + 1;
      tag = r;
      return true;
    }
  }
  return false;
}

bool ReadSizeSlow(const char*& p, const char* end, uint32_t& size) {
  uint32_t r = 0;
  for (int i = 0; i < 5 && p + i < end; ++i) {
    uint32_t b = static_cast<unsigned char>(p[i]);
    if (i == 4 && b >= 8) return false;  // 2 GiB or more
    r |= (b & 0x7f) << (7 * i);
    if (b < 0x80) {
      // protobuf keeps room for its own bookkeeping below INT_MAX.
      if (r > INT_MAX - 16) return false;
      p += i + 1;
      size = r;
      return true;
    }
  }
  return false;
}

namespace {

bool SkipGroup(uint32_t number, const char*& p, const char* end, int depth) {
  if (depth > kMaxDepth) return false;
  while (p < end) {
    uint32_t tag;
    if (!ReadTag(p, end, tag)) return false;
    if ((tag & 7) == 4) return tag >> 3 == number;
    if (!SkipField(tag, p, end, depth)) return false;
  }
  return false;  // the message ended inside the group
}

}  // namespace

bool SkipField(uint32_t tag, const char*& p, const char* end, int depth) {
  uint32_t number = tag >> 3;
  if (number == 0) return false;
  uint64_t ignored;
  std::string_view skipped;
  switch (tag & 7) {
    case 0:
      return ReadVarint(p, end, ignored);
    case 1:
      return ReadFixed64(p, end, ignored);
    case 2:
      return ReadDelimited(p, end, skipped);
    case 3:
      return SkipGroup(number, p, end, depth + 1);
    case 5:
      return ReadFixed32(p, end, ignored);
    default:  // 4: an end of group without its start; 6, 7: no such wire type
      return false;
  }
}

namespace {

using json::utf8::Continuations2;
using json::utf8::kClasses;
using json::utf8::kEscape;
using json::utf8::kLead3;
using json::utf8::kLeadE2;
using json::utf8::kPlain;
using json::utf8::SequenceLength;

// Whether the eight bytes at `p` are all plain ASCII: none at or past 0x80, none below
// 0x20, none of '"', '\\', '<', '>', '&'. (The usual tests for a zero byte and a byte
// below n in a word: each says exactly whether there is one.)
bool Plain8(const unsigned char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  uint64_t w;
  std::memcpy(&w, p, 8);
  auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  auto has = [&](unsigned char c) { return zero_byte(w ^ (kOnes * c)); };
  uint64_t look = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | has('"') | has('\\') |
                  has('<') | has('>') | has('&');
  return look == 0;
}

}  // namespace

// The cursor writes into the string's own storage. The string is sized only a step ahead
// of the cursor (a step is zeroed when the string is sized, so steps stay small) and
// reserved well ahead (unused reserve costs nothing).
constexpr size_t kStep = 1024;

Out::Out(std::string& s, size_t expect) : s_(s) {
  s_.reserve(s_.size() + expect);
  p_ = end_ = s_.data() + s_.size();
}

void Out::Grow(size_t n) {
  size_t used = size();
  // A step within the reserve when it has room for `n`, else past it.
  size_t want = used + std::max(n, std::min(kStep, s_.capacity() - used));
  if (want > s_.capacity()) s_.reserve(std::max(used + std::max(n, kStep), 2 * s_.capacity()));
  s_.resize(want);
  p_ = s_.data() + used;
  end_ = s_.data() + s_.size();
}

template <class F>
void Out::Through(F&& f) {
  Trim();
  f(s_);
  p_ = end_ = s_.data() + s_.size();
}

void Out::Int(int64_t v) {
  Reserve(20);
  p_ = std::to_chars(p_, end_, v).ptr;
}

void Out::Uint(uint64_t v) {
  Reserve(20);
  p_ = std::to_chars(p_, end_, v).ptr;
}

void Out::Float(double v, bool is32) {
  size_t at = size();
  Through([&](std::string& s) {
    if (auto st = json::AppendFloat(s, v, is32); !st && !failed_) {
      failed_ = true;
      failed_at_ = at;
      error_ = std::move(st);
    }
  });
}

void Out::Bytes(std::string_view v) {
  Through([&](std::string& s) { json::AppendString(s, v); });
}

bool Out::Text(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t size = s.size();
  Reserve(size + 2);  // enough unless something is escaped
  *p_++ = '"';
  // Bytes that need no escape are copied in runs; `run` is where the current one starts.
  // Each copy leaves room for what follows it: an escape, or the closing quote.
  size_t run = 0, i = 0;
  auto flush = [&] {
    Reserve(i - run + 6);
    std::memcpy(p_, s.data() + run, i - run);
    p_ += i - run;
  };
  while (i < size) {
    unsigned char cls = kClasses[p[i]];
    if (cls == kPlain) {
      // ASCII text goes on eight bytes at a time.
      ++i;
      while (size - i >= 8 && Plain8(p + i)) i += 8;
      continue;
    }
    if (cls == kLead3 && size - i >= 3 && Continuations2(p + i + 1)) {
      // CJK text: a run of three-byte sequences whose form alone makes them valid.
      i += 3;
      while (size - i >= 3 && kClasses[p[i]] == kLead3 && Continuations2(p + i + 1)) i += 3;
      continue;
    }
    if (cls == kEscape) {
      flush();
      p_ += json::utf8::WriteEscape(p[i], p_);
      run = ++i;
      continue;
    }
    if (cls == kLeadE2 && size - i >= 3 && Continuations2(p + i + 1)) {
      if (p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        flush();
        std::memcpy(p_, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p_ += 6;
        run = i + 3;
      }
      i += 3;
      continue;
    }
    size_t n = SequenceLength(p + i, size - i);
    if (n == 0) return false;
    i += n;
  }
  flush();
  *p_++ = '"';
  return true;
}

Status Out::Finish() {
  if (failed_) p_ = s_.data() + failed_at_;
  Trim();
  if (!failed_) return {};
  return error_;
}

}  // namespace platform::rpc::wire
