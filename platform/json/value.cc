#include "platform/json/value.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <functional>
#include <string>

#include "platform/json/decode_errors.h"
#include "platform/json/writer.h"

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

// Builds a Value tree from SAX events, keeping number text exactly as written. With a
// `keep` test, members of the root object that fail it are read (so the text is still
// checked whole) but not built.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  explicit TreeBuilder(const std::function<bool(std::string_view)>* keep) : keep_(keep) {}

  Value root;
  bool too_deep = false;

  bool Null() { return Skipped() || Put(Value{}); }
  bool Bool(bool b) {
    if (Skipped()) return true;
    Value v;
    v.kind = Value::Kind::kBool;
    v.text = b ? "true" : "false";
    return Put(std::move(v));
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    if (Skipped()) return true;
    Value v;
    v.kind = Value::Kind::kNumber;
    v.text.assign(s, n);
    return Put(std::move(v));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (Skipped()) return true;
    Value v;
    v.kind = Value::Kind::kString;
    v.text = Text(s, n);
    return Put(std::move(v));
  }
  bool StartObject() { return Open(Value::Kind::kObject); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skipping_ > 0) return true;
    if (keep_ && stack_.size() == 1 && !(*keep_)(std::string_view(s, n))) {
      skip_value_ = true;
      return true;
    }
    stack_.back()->members.emplace_back(Text(s, n), Value{});
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(Value::Kind::kArray); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  // Text as JSON decoders give it: each byte that is not part of valid UTF-8 becomes
  // U+FFFD (the reader passes such bytes through as they are).
  static std::string Text(const char* s, rapidjson::SizeType n) {
    std::string_view text(s, n);
    return IsUtf8(text) ? std::string(text) : RepairUtf8(text);
  }

  // Whether a scalar belongs to a member that is not built.
  bool Skipped() {
    if (skipping_ > 0) return true;
    if (!skip_value_) return false;
    skip_value_ = false;
    return true;
  }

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
    if (static_cast<int>(stack_.size()) + skipping_ >= kMaxDepth) {
      too_deep = true;
      return false;
    }
    if (skipping_ > 0 || skip_value_) {
      skip_value_ = false;
      ++skipping_;
      return true;
    }
    Value* slot = Slot();
    slot->kind = kind;
    stack_.push_back(slot);
    return true;
  }
  bool Close() {
    if (skipping_ > 0) {
      --skipping_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  const std::function<bool(std::string_view)>* keep_;
  std::vector<Value*> stack_;
  int skipping_ = 0;         // containers open inside a member that is not built
  bool skip_value_ = false;  // the next value is a member's that is not built
};

int Hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// `text` with each escape of a lone surrogate (a high one not followed by the escape of a
// low one, or a low one alone) written as \ufffd, which has the same length, so offsets
// into the result hold for `text`; empty when there is none.
std::string ReplaceLoneSurrogates(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (text[i + 1] != 'u') {
      ++i;  // an escaped character, perhaps a backslash
      continue;
    }
    int cp = Hex4(text, i + 2);
    bool lone = false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      bool pair = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u';
      int low = pair ? Hex4(text, i + 8) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
      lone = true;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      lone = true;
    }
    if (lone) {
      if (out.empty()) out.assign(text);
      out.replace(i, 6, "\\ufffd");
    }
    if (cp >= 0) i += 5;
  }
  return out;
}

}  // namespace

Result<Value> Parse(std::string_view text) { return ParseMembers(text, nullptr); }

Result<Value> ParseMembers(std::string_view text,
                           const std::function<bool(std::string_view)>* keep) {
  TreeBuilder builder(keep);
  rapidjson::Reader reader;
  // The reader refuses a lone surrogate escape, which JSON decoders take as U+FFFD.
  std::string repaired;
  std::string_view input = text;
  if (text.find("\\u") != std::string_view::npos) {
    repaired = ReplaceLoneSurrogates(text);
    if (!repaired.empty()) input = repaired;
  }
  rapidjson::MemoryStream ms(input.data(), input.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult r = reader.Parse<kFlags>(is, builder);
  if (r.IsError()) {
    std::string reason =
        builder.too_deep ? TooDeep() : std::string(rapidjson::GetParseError_En(r.Code()));
    size_t at = std::min(r.Offset(), text.size());
    return Err(DecodeFailure(text.substr(0, at), reason));
  }
  return std::move(builder.root);
}

}  // namespace platform::json
