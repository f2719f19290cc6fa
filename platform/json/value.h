#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace platform::json {

// A parsed JSON (or YAML) tree. Numbers keep the text they were written with, so a
// 64-bit integer or a fraction is never rounded on its way to the field it fills.
struct Value {
  enum class Kind : unsigned char { kNull, kString, kNumber, kBool, kObject, kArray };

  // Declared here and defaulted out of line: clang cannot check the implicit members of
  // a type that holds itself through std::pair against libstdc++'s iterator concepts.
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  Kind kind = Kind::kNull;
  std::string text;  // string content, number text, or "true"/"false"
  std::vector<std::pair<std::string, Value>> members;
  std::vector<Value> items;

  bool is_object() const { return kind == Kind::kObject; }
  // The last member of that exact name, as a JSON decoder that overwrites would see it.
  const Value* Find(std::string_view key) const;
};

// Deeper documents are refused: they would cost stack in every later walk.
inline constexpr int kMaxDepth = 10000;

// Parses one JSON value at the start of `text`; anything after it is ignored.
// The error text has the form "string: `<text read so far>`, error: `<reason>`".
// Numbers of any size are read: their text is kept, whether or not a double holds them.
Result<Value> Parse(std::string_view text);

// The same, for a text that must be one JSON value and nothing else: only blanks may
// follow it.
Result<Value> ParseWhole(std::string_view text);

// The same, building of the root object only the members whose name passes `keep` (all
// when it is null); the others are still read, so a fault anywhere fails the parse.
Result<Value> ParseMembers(std::string_view text,
                           const std::function<bool(std::string_view)>* keep);

}  // namespace platform::json
