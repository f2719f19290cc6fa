#include "platform/json/value.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <string>

namespace platform::json {

Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

const Value* Value::Find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

namespace {

// Builds a Value tree from SAX events, keeping number text exactly as written.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  Value root;
  bool too_deep = false;

  bool Null() { return Put(Value{}); }
  bool Bool(bool b) {
    Value v;
    v.kind = Value::Kind::kBool;
    v.text = b ? "true" : "false";
    return Put(std::move(v));
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    Value v;
    v.kind = Value::Kind::kNumber;
    v.text.assign(s, n);
    return Put(std::move(v));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    Value v;
    v.kind = Value::Kind::kString;
    v.text.assign(s, n);
    return Put(std::move(v));
  }
  bool StartObject() { return Open(Value::Kind::kObject); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    stack_.back()->members.emplace_back(std::string(s, n), Value{});
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(Value::Kind::kArray); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  Value* Slot() {
    if (stack_.empty()) return &root;
    Value* top = stack_.back();
    if (top->kind == Value::Kind::kObject) return &top->members.back().second;
    top->items.emplace_back();
    return &top->items.back();
  }
  bool Put(Value v) {
    *Slot() = std::move(v);
    return true;
  }
  bool Open(Value::Kind kind) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      too_deep = true;
      return false;
    }
    Value* slot = Slot();
    slot->kind = kind;
    stack_.push_back(slot);
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Value*> stack_;
};

}  // namespace

Result<Value> Parse(std::string_view text) {
  TreeBuilder builder;
  rapidjson::Reader reader;
  rapidjson::MemoryStream ms(text.data(), text.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult r = reader.Parse<kFlags>(is, builder);
  if (r.IsError()) {
    std::string reason = builder.too_deep ? "exceeded max depth"
                                          : std::string(rapidjson::GetParseError_En(r.Code()));
    size_t at = std::min(r.Offset(), text.size());
    return Err("string: `" + std::string(text.substr(0, at)) + "`, error: `" + reason + "`");
  }
  return std::move(builder.root);
}

}  // namespace platform::json
