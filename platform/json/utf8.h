#pragma once

// What the JSON writer and the reply renderer share about writing text as a JSON string:
// how each byte is treated, and the length of a valid UTF-8 sequence. Both must write the
// same bytes for the same text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform::json::utf8 {

// How each byte is treated: copied as it is, escaped (ASCII), the lead of a three-byte
// sequence that can be neither U+2028/U+2029 nor a surrogate nor overlong (most CJK text),
// the lead E2 (which can be U+2028/U+2029), or anything else, which needs the full check.
enum : unsigned char { kPlain, kEscape, kLead3, kLeadE2, kOther };

constexpr std::array<unsigned char, 256> MakeClasses() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      t[c] = kEscape;
    } else if (c < 0x80) {
      t[c] = kPlain;
    } else if (c == 0xE2) {
      t[c] = kLeadE2;
    } else if (c >= 0xE1 && c <= 0xEF && c != 0xED) {
      t[c] = kLead3;
    } else {
      t[c] = kOther;
    }
  }
  return t;
}
inline constexpr std::array<unsigned char, 256> kClasses = MakeClasses();

// Whether p[0] and p[1] are both continuation bytes.
inline bool Continuations2(const unsigned char* p) {
  uint16_t two;
  std::memcpy(&two, p, 2);
  return (two & 0xC0C0) == 0x8080;
}

// Length of the valid sequence at p[0], at most `left` bytes long, or 0: overlong forms,
// surrogates and code points past U+10FFFF are not valid.
inline size_t SequenceLength(const unsigned char* p, size_t left) {
  unsigned c = p[0];
  if (c < 0x80) return 1;
  size_t n;
  unsigned cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n > left) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// The escape of a byte of class kEscape, written at `out` (room for 6 bytes); its length.
inline size_t WriteEscape(unsigned char c, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out[0] = '\\';
  switch (c) {
    case '"':
      out[1] = '"';
      return 2;
    case '\\':
      out[1] = '\\';
      return 2;
    case '\n':
      out[1] = 'n';
      return 2;
    case '\r':
      out[1] = 'r';
      return 2;
    case '\t':
      out[1] = 't';
      return 2;
    default:  // other control characters and <, >, &
      std::memcpy(out + 1, "u00", 3);
      out[4] = kHex[c >> 4];
      out[5] = kHex[c & 0xF];
      return 6;
  }
}

}  // namespace platform::json::utf8
