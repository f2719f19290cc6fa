/*
 * Turns dynamically typed Any values into integers, text or lists of text. The integer conversion
 * and the text form of plain scalars switch on the type tag directly. Everything else goes through
 * Bind, which renders the value as JSON with Marshal and parses that again, so the JSON kind
 * decides what fits the target. The functions share no state, and Bind both prints and returns its
 * errors.
 */
#include "common/conv.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/json/decode_errors.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace common {

// An Any holds lists and maps of Any, so its special members are defaulted here, where the type is
// complete.
Any::Any() = default;
Any::~Any() = default;
Any::Any(const Any&) = default;
Any::Any(Any&&) noexcept = default;
Any& Any::operator=(const Any&) = default;
Any& Any::operator=(Any&&) noexcept = default;

namespace {

using T = Any::Type;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Decimal integer text with an optional sign; saturates; anything else gives 0.
int64_t ParseDecimal(const std::string& s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Empty text and a lone sign both give 0.
  if (i == s.size()) return 0;
  unsigned __int128 acc = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    // Stops growing once past 2^63, so no number of digits can overflow the 128 bits, while the
    // loop still checks the remaining characters.
    if (acc <= static_cast<unsigned __int128>(kMax) + 1) acc = acc * 10 + (s[i] - '0');
  }
  // The magnitude 2^63 takes the kMin branch, so the cast and negation only see values that fit:
  // "-9223372036854775808" gives kMin without negating it.
  if (neg) return acc > static_cast<unsigned __int128>(kMax) ? kMin : -static_cast<int64_t>(acc);
  return acc > static_cast<unsigned __int128>(kMax) ? kMax : static_cast<int64_t>(acc);
}

// Drops the fraction, so -2.9 gives -2. Casting NaN or an out-of-range double is undefined in C++,
// so those give kMin, even when too large. The upper test includes 2^63, which int64_t cannot
// hold; the lower one lets -2^63 through, which it can.
int64_t Truncate(double v) {
  if (std::isnan(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(v);
}

std::string Base64(const std::string& in) {
  static constexpr char kTab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up from being sign-extended into the other bits.
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kTab[(n >> k) & 63]);
  }
  // One or two bytes may be left over, padded to four characters: "M" gives "TQ==" and "Ma" gives
  // "TWE=".
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += {kTab[(n >> 18) & 63], kTab[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {kTab[(n >> 18) & 63], kTab[(n >> 12) & 63], kTab[(n >> 6) & 63], '='};
  }
  return out;
}

// The JSON form of `a` by the ordinary encoding rules; an error for values with none.
platform::Result<std::string> Marshal(const Any& a) {
  std::string out;
  switch (a.type) {
    case T::kAbsent:
      return std::string("null");
    case T::kInt:
    case T::kInt8:
    case T::kInt16:
    case T::kInt32:
    case T::kInt64:
    case T::kDuration:
      platform::json::AppendInt(out, a.i);
      return out;
    case T::kUint:
    case T::kUint8:
    case T::kUint16:
    case T::kUint32:
    case T::kUint64:
    case T::kUintptr:
      return std::to_string(a.u);
    case T::kFloat32:
    case T::kFloat64:
      if (auto st = platform::json::AppendFloat(out, a.f, a.type == T::kFloat32); !st) {
        return st.error();
      }
      return out;
    case T::kBool:
      return std::string(a.b ? "true" : "false");
    case T::kText:
    case T::kTextRef:
      if (a.null_ref) return std::string("null");
      platform::json::AppendString(out, a.s);
      return out;
    case T::kBytes:
      platform::json::AppendString(out, Base64(a.s));
      return out;
    case T::kBigInt:
      // The digits go out unquoted and unchecked, so a.s must already be a valid JSON number.
      return a.null_ref ? std::string("null") : a.s;
    case T::kBigFloat:
      return a.null_ref ? std::string("null") : platform::json::FormatFloatG(a.f, false);
    case T::kNumberRef:
      return a.null_ref ? std::string("null") : std::to_string(a.i);
    case T::kList: {
      out = "[";
      for (size_t k = 0; k < a.list.size(); ++k) {
        auto e = Marshal(a.list[k]);
        // One element without a JSON form fails the whole list; maps below do the same.
        if (!e) return e;
        if (k) out += ',';
        out += *e;
      }
      return out + "]";
    }
    case T::kMap:
    case T::kRecord: {
      out = "{";
      // Entries keep their stored order, and repeated keys are all written.
      for (size_t k = 0; k < a.map.size(); ++k) {
        auto e = Marshal(a.map[k].second);
        if (!e) return e;
        if (k) out += ',';
        platform::json::AppendString(out, a.map[k].first);
        out += ':' + *e;
      }
      return out + "}";
    }
    case T::kComplex:
    case T::kFunc:
    case T::kChan:
      return platform::Err("json: this value has no JSON form");
  }
  return platform::Err("json: this value has no JSON form");
}

}  // namespace

// default_num is returned only for types without a case here, such as absent, bool and the
// unsigned kinds. Text that is no number gives 0 instead: with a default of 5, "abc" gives 0 and
// an absent value 5.
int64_t IntAllDef(const Any& num, int64_t default_num) {
  switch (num.type) {
    case T::kInt:
    case T::kInt32:
    case T::kInt64:
    case T::kInt16:
    case T::kInt8:
      return num.i;
    case T::kFloat64:
    case T::kFloat32:
      return Truncate(num.f);
    case T::kText:
      return ParseDecimal(num.s);
    case T::kBigInt:
      return num.null_ref ? 0 : ParseDecimal(num.s);
    case T::kBigFloat:
      // Goes through text, not Truncate, so a value printed with a point, such as 2.5, gives 0,
      // where a kFloat64 of 2.5 gives 2.
      return num.null_ref ? 0 : ParseDecimal(platform::json::FormatFloatG(num.f, false));
    default:
      return default_num;
  }
}

// Types without a case yield text only if their JSON is a string, so bytes come out as Base64.
// Null, lists and maps give an empty string, since Bind then leaves out untouched.
std::string InterfaceToStr(const Any& x) {
  switch (x.type) {
    case T::kBool:
      return x.b ? "true" : "false";
    case T::kInt:
    case T::kInt8:
    case T::kInt16:
    case T::kInt32:
    case T::kInt64:
    case T::kDuration:
      return std::to_string(x.i);
    case T::kUint:
    case T::kUint8:
    case T::kUint16:
    case T::kUint32:
    case T::kUint64:
    case T::kUintptr:
      return std::to_string(x.u);
    case T::kFloat64:
    case T::kFloat32:  // a 32-bit value is widened first
      return platform::json::FormatFloatG(x.f, false);
    default: {
      std::string out;
      (void)Bind(x, BindTarget{&out, nullptr, {}});
      return out;
    }
  }
}

platform::Status Bind(const Any& data, BindTarget ret) {
  if (!ret.text && !ret.list) {
    return platform::Err("ptr input ret needed as type as input type " + ret.kind);
  }
  std::vector<std::string> remembered;
  // The list is emptied up front and put back only on error, so a null value leaves it empty,
  // whereas a text target keeps its old content.
  if (ret.list) remembered = std::exchange(*ret.list, {});

  auto text = Marshal(data);
  // A Marshal failure becomes empty text, which is reported below as kEndedEarly instead of with
  // Marshal's own message.
  std::string json = text ? *text : std::string();
  namespace pj = platform::json;
  using K = pj::Value::Kind;
  std::string err;
  auto parsed = pj::Parse(json);
  if (json.empty()) {
    err = pj::kEndedEarly;
  } else if (!parsed) {
    err = pj::kNotJson;
  } else if (parsed->kind == K::kNull) {
    // null leaves the target as it is
  } else if (ret.text) {
    if (parsed->kind == K::kString) {
      *ret.text = pj::RepairUtf8(parsed->text);
    } else {
      err = pj::CannotDecode(parsed->kind, pj::kIntoText);
    }
  } else if (parsed->kind != K::kArray) {
    err = pj::CannotDecode(parsed->kind, pj::kIntoTextList);
  } else {
    // Collected aside so that a bad item cannot leave a partial list: ["a", 1] fails at 1 and the
    // caller's old list returns.
    std::vector<std::string> out;
    for (const auto& item : parsed->items) {
      if (item.kind != K::kString) {
        err = pj::CannotDecode(item.kind, pj::kIntoTextListItem);
        break;
      }
      out.push_back(item.text);
    }
    if (err.empty()) *ret.list = std::move(out);
  }
  if (err.empty()) return {};
  // Printed as well as returned, so the error still shows when a caller drops the status, as
  // InterfaceToStr does.
  std::printf("%s\n", err.c_str());
  std::fflush(stdout);
  if (ret.list) *ret.list = std::move(remembered);
  return platform::Err(err);
}

}  // namespace common
