#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform::json {

// Appends `s` as a JSON string: "<", ">", "&", U+2028 and U+2029 escaped, invalid
// UTF-8 written as \ufffd, every other non-ASCII character as it is.
void AppendString(std::string& out, std::string_view s);

void AppendInt(std::string& out, int64_t v);

// A float in the shortest form that reads back to the same value (as a 32-bit value
// when `is32`), plain from 1e-6 up to 1e21 and in exponent form outside. NaN and the
// infinities cannot be written: the error names the value as the encoder saw it.
Status AppendFloat(std::string& out, double v, bool is32);

// Shortest round-trip text in the "%v" style: fixed while the decimal exponent is in
// [-4, 5], otherwise d.ddde±XX; "NaN", "+Inf", "-Inf".
std::string FormatFloatG(double v, bool is32);

// Replaces every byte that is not part of valid UTF-8 by U+FFFD.
std::string RepairUtf8(std::string_view s);
bool IsUtf8(std::string_view s);

}  // namespace platform::json
