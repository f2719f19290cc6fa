#pragma once

// The texts of JSON decoding errors, kept in one place for every decoder of the service:
// the request binding (a body that does not parse or is not an object), and the loose
// conversions' Bind (a value that does not fit its target).

#include <string>
#include <string_view>

#include "platform/json/value.h"

namespace platform::json {

// What a decoded value was to become, as the errors name it.
inline constexpr std::string_view kIntoObject = "an object";
inline constexpr std::string_view kIntoText = "a text field";
inline constexpr std::string_view kIntoTextList = "a list of texts";
inline constexpr std::string_view kIntoTextListItem = "an item of a list of texts";

// There was no JSON text to decode (the value had no JSON form).
inline constexpr std::string_view kEndedEarly = "json: the text ended before a value was read";
// The text is not JSON.
inline constexpr std::string_view kNotJson = "json: the text is not valid JSON";
// A text that must be one value holds more after it.
inline constexpr std::string_view kTextAfterValue = "json: more text after the value";

// A value's kind as the errors name it: "null", "a string", "a number", "a boolean",
// "an object", "an array".
std::string_view KindPhrase(Value::Kind kind);

// "json: cannot decode an array into an object".
std::string CannotDecode(Value::Kind got, std::string_view into);

// A document nested deeper than kMaxDepth.
std::string TooDeep();

// A byte below 0x20 written as it is inside a string, where JSON wants an escape:
// "json: control character U+000A in a string must be escaped".
std::string ControlCharacterInString(unsigned char c);

// A document that failed to decode: the text read up to the failure and the reason,
// "string: `<read>`, error: `<reason>`".
std::string DecodeFailure(std::string_view read, std::string_view reason);

}  // namespace platform::json
