#include "platform/json/value.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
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

// The reader's input, telling where the reader is: right after a number, the number's
// end. Nothing is ever written to it (the reader parses in place only when asked to).
class PositionedInput {
 public:
  using Ch = char;
  explicit PositionedInput(std::string_view text)
      : begin_(text.data()), cur_(begin_), end_(begin_ + text.size()) {}
  Ch Peek() const { return cur_ == end_ ? '\0' : *cur_; }
  Ch Take() { return cur_ == end_ ? '\0' : *cur_++; }
  size_t Tell() const { return static_cast<size_t>(cur_ - begin_); }
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  const char* begin_;
  const char* cur_;
  const char* end_;
};

// Builds a Value tree from SAX events, keeping number text exactly as written. With a
// `keep` test, members of the root object that fail it are read (so the text is still
// checked whole) but not built.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  explicit TreeBuilder(const std::function<bool(std::string_view)>* keep) : keep_(keep) {}

  // Numbers are taken from `sent` at the place `input` has just read them from, instead
  // of as the reader saw them (see ReadNumbersAsSent).
  void TakeNumbersFrom(std::string_view sent, const PositionedInput* input) {
    sent_ = sent;
    input_ = input;
  }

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
    if (input_) {
      v.text.assign(sent_.substr(input_->Tell() - n, n));
    } else {
      v.text.assign(s, n);
    }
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
  std::string_view sent_;
  const PositionedInput* input_ = nullptr;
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

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// How much of `s` the reader takes as a number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?,
// where a "." or an "e" commits it to a fraction or an exponent. 0 when the reader fails
// inside the number.
size_t NumberLength(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

bool IsNumberChar(char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// `text` with every number outside strings written as "0e00...0" of the same length, which
// the reader takes whatever it stood for: it refuses a number beyond the range of a
// double, which JSON allows. Offsets hold, so the numbers' own text can be taken from
// `text` as they are read. The stand-in ends in exponent digits, so that nothing after it
// continues it that did not continue the number. The scan reads numbers as the reader
// does and stops where the reader stops reading values: at a number it fails inside, or
// at a number followed by a character that numbers are made of.
std::string WithNumbersTheReaderTakes(std::string_view text) {
  std::string out(text);
  bool in_string = false;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && !IsDigit(c)) continue;
    size_t n = NumberLength(std::string_view(out).substr(i));
    if (n == 0) break;
    // Two characters hold no number a double cannot.
    if (n >= 3) {
      out[i] = '0';
      out[i + 1] = 'e';
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(i + 2),
                out.begin() + static_cast<std::ptrdiff_t>(i + n), '0');
    }
    if (i + n < out.size() && IsNumberChar(out[i + n])) break;
    i += n - 1;
  }
  return out;
}

// The reason of a failed parse, in our own words where the reader's would mislead.
std::string Reason(const rapidjson::ParseResult& r, std::string_view input, const TreeBuilder& b) {
  if (b.too_deep) return TooDeep();
  size_t at = r.Offset();
  // The reader names a raw control character in a string an invalid escape, and a raw
  // NUL a missing quotation mark (it reads NUL as the end).
  bool control = at < input.size() && static_cast<unsigned char>(input[at]) < 0x20 &&
                 (r.Code() == rapidjson::kParseErrorStringEscapeInvalid ||
                  (r.Code() == rapidjson::kParseErrorStringMissQuotationMark && input[at] == '\0'));
  if (control) return ControlCharacterInString(static_cast<unsigned char>(input[at]));
  return rapidjson::GetParseError_En(r.Code());
}

constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                            rapidjson::kParseNumbersAsStringsFlag;

Result<Value> Decode(std::string_view text, const std::function<bool(std::string_view)>* keep,
                     bool whole) {
  // The reader refuses a lone surrogate escape, which JSON decoders take as U+FFFD.
  std::string repaired;
  std::string_view input = text;
  if (text.find("\\u") != std::string_view::npos) {
    repaired = ReplaceLoneSurrogates(text);
    if (!repaired.empty()) input = repaired;
  }
  TreeBuilder builder(keep);
  rapidjson::Reader reader;
  rapidjson::MemoryStream ms(input.data(), input.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
  rapidjson::ParseResult r = reader.Parse<kFlags>(is, builder);
  size_t end = is.Tell();
  if (r.Code() == rapidjson::kParseErrorNumberTooBig) {
    // Read again with every number in a form the reader takes; the tree gets the numbers'
    // text as sent.
    std::string numbers = WithNumbersTheReaderTakes(input);
    PositionedInput again(numbers);
    builder = TreeBuilder(keep);
    builder.TakeNumbersFrom(text, &again);
    r = reader.Parse<kFlags>(again, builder);
    end = again.Tell();
  }
  if (r.IsError()) {
    size_t at = std::min(r.Offset(), text.size());
    return Err(DecodeFailure(text.substr(0, at), Reason(r, input, builder)));
  }
  if (whole) {
    while (end < input.size() && IsBlank(input[end])) ++end;
    if (end < input.size()) return Err(DecodeFailure(text.substr(0, end), kTextAfterValue));
  }
  return std::move(builder.root);
}

}  // namespace

Result<Value> Parse(std::string_view text) { return Decode(text, nullptr, false); }

Result<Value> ParseWhole(std::string_view text) { return Decode(text, nullptr, true); }

Result<Value> ParseMembers(std::string_view text,
                           const std::function<bool(std::string_view)>* keep) {
  return Decode(text, keep, false);
}

}  // namespace platform::json
