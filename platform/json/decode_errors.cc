/*
 * Builds the texts of decoding errors by plain concatenation; CannotDecode takes its wording of
 * the kind from KindPhrase.
 */
#include "platform/json/decode_errors.h"

namespace platform::json {

std::string_view KindPhrase(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kString:
      return "a string";
    case Value::Kind::kNumber:
      return "a number";
    case Value::Kind::kBool:
      return "a boolean";
    case Value::Kind::kObject:
      return "an object";
    case Value::Kind::kArray:
      return "an array";
  }
  // Reached only by a value outside the kinds listed above.
  return "a value";
}

std::string CannotDecode(Value::Kind got, std::string_view into) {
  std::string out = "json: cannot decode ";
  out += KindPhrase(got);
  out += " into ";
  out += into;
  return out;
}

std::string TooDeep() {
  return "json: nested deeper than " + std::to_string(kMaxDepth) + " levels";
}

std::string ControlCharacterInString(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "json: control character U+00";
  // The high half comes first: 0x1F gives '1' then 'F', so U+001F. Both indexes stay within 0 to
  // 15 for any byte.
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
  out += " in a string must be escaped";
  return out;
}

std::string DecodeFailure(std::string_view read, std::string_view reason) {
  std::string out = "string: `";
  // Goes in whole and unescaped, so the message grows with the text read.
  out += read;
  out += "`, error: `";
  out += reason;
  out += '`';
  return out;
}

}  // namespace platform::json
