/*
 * Turns strings, integers and floats into JSON text, and checks or repairs UTF-8. Strings are
 * scanned by byte class, so stretches that need no escape are copied whole. Nonzero finite floats
 * start from the shortest scientific digits std::to_chars gives, which are then either respread as
 * a plain decimal or kept with their exponent. No state is kept between calls.
 */
#include "platform/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/json/utf8.h"

namespace platform::json {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t Utf8SeqLen(std::string_view s, size_t i) {
  return utf8::SequenceLength(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
}

// Trims an exponent the way the reply encoder has always written it: e-07 -> e-7.
void TidyExponent(std::string& s) {
  size_t n = s.size();
  // e-10 stays as it is, its first digit not being '0'. Positive exponents need no trimming:
  // AppendFloat gets here with e+21 or more.
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
}

template <class F>
std::string ToChars(F v, std::chars_format fmt) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, r.ptr);
}

// The shortest digits of `v` written in plain decimal notation.
std::string ShortestFixed(double v, bool is32) {
  std::string sci = is32 ? ToChars(static_cast<float>(v), std::chars_format::scientific)
                         : ToChars(v, std::chars_format::scientific);
  size_t e = sci.find('e');
  // The exponent places the point anew among the bare digits: 1.5e-03 gives "0." + "00" + "15",
  // 1.5e+03 is padded to "1500", and 1.25e+01 is split after two digits into "12.5".
  int exp10 = std::stoi(sci.substr(e + 1));
  std::string mant = sci.substr(0, e);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  std::string out;
  if (exp10 < 0) {
    out = "0." + std::string(static_cast<size_t>(-exp10 - 1), '0') + digits;
  } else if (static_cast<size_t>(exp10) + 1 >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(exp10) + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(exp10) + 1) + "." +
          digits.substr(static_cast<size_t>(exp10) + 1);
  }
  return neg ? "-" + out : out;
}

}  // namespace

namespace {

using utf8::Continuations2;
using utf8::kClasses;
using utf8::kEscape;
using utf8::kLead3;
using utf8::kLeadE2;
using utf8::kPlain;

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t size = s.size();
  out.push_back('"');
  // Bytes that need no escape are copied in runs; `run` is where the current one starts.
  size_t run = 0, i = 0;
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < size) {
    unsigned char cls = kClasses[p[i]];
    if (cls == kPlain) {
      ++i;
      continue;
    }
    // The bound keeps both continuation bytes inside the string; a sequence cut off by the end
    // goes on to Utf8SeqLen. A valid character only moves `i`, so it stays in the current run.
    if (cls == kLead3 && i + 2 < size && Continuations2(p + i + 1)) {
      i += 3;
      continue;
    }
    if (cls == kEscape) {
      flush();
      char e[6];
      out.append(e, utf8::WriteEscape(p[i], e));
      run = ++i;
      continue;
    }
    if (cls == kLeadE2 && i + 2 < size && Continuations2(p + i + 1)) {
      // E2 80 A8 and E2 80 A9 are U+2028 and U+2029; other characters led by E2 stay in the run.
      if (p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        flush();
        out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        run = i + 3;
      }
      i += 3;
      continue;
    }
    size_t n = Utf8SeqLen(s, i);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      // One byte is given up per fault, and the next is judged afresh, so a good character after a
      // broken lead byte survives.
      run = ++i;
      continue;
    }
    i += n;
  }
  flush();
  out.push_back('"');
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

Status AppendFloat(std::string& out, double v, bool is32) {
  // Refused before `out` is touched, so a failed call leaves it unchanged.
  if (std::isnan(v) || std::isinf(v)) {
    return Err("json: " + FormatFloatG(v, false) + " has no JSON form");
  }
  double a = std::fabs(v);
  // A 32-bit value is compared as a float: 1e-6f widened to double is about 9.99999997e-07, which
  // would fall below the double limit and get an exponent.
  bool exp = a != 0 && (is32 ? (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f)
                             : (a < 1e-6 || a >= 1e21));
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return {};
  }
  if (!exp) {
    out += ShortestFixed(v, is32);
    return {};
  }
  std::string s = is32 ? ToChars(static_cast<float>(v), std::chars_format::scientific)
                       : ToChars(v, std::chars_format::scientific);
  TidyExponent(s);
  out += s;
  return {};
}

std::string FormatFloatG(double v, bool is32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // The shortest digits decide the exponent of the first digit.
  std::string sci = is32 ? ToChars(static_cast<float>(v), std::chars_format::scientific)
                         : ToChars(v, std::chars_format::scientific);
  size_t e = sci.find('e');
  int exp10 = std::stoi(sci.substr(e + 1));
  // 123456 is 1.23456e+05 and is written in full; 1234567 stays 1.234567e+06.
  if (exp10 >= -4 && exp10 <= 5) return ShortestFixed(v, is32);
  // to_chars writes at least two exponent digits already ("1e+06").
  return sci;
}

bool IsUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Eight ASCII bytes at a time: most texts are mostly ASCII.
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      // The mask tests the top bit of each byte, so byte order does not matter. A word that fails
      // it advances by one sequence, then eight bytes are tried again.
      if ((w & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    size_t n = utf8::SequenceLength(p, static_cast<size_t>(end - p));
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string RepairUtf8(std::string_view s) {
  if (IsUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = Utf8SeqLen(s, i);
    if (n == 0) {
      // U+FFFD takes three bytes, so the result can outgrow the reserved size: "a", FF, "b" goes
      // from three bytes to five.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace platform::json
