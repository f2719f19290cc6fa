// The JSON reader behind request bodies and JSON configuration files, and the string
// writer behind every reply. Any input either parses or fails with the reader's error
// form, and the reader of one whole value agrees with it; a parsed tree written back with
// the writer reads back as the same tree (with invalid UTF-8 repaired), and the written
// text carries no raw "<", ">", "&", U+2028 or U+2029.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace {

using platform::json::Value;

void Write(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      out += "null";
      break;
    case Value::Kind::kString:
      platform::json::AppendString(out, v.text);
      break;
    case Value::Kind::kNumber:
    case Value::Kind::kBool:
      out += v.text;
      break;
    case Value::Kind::kObject:
      out += '{';
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        platform::json::AppendString(out, v.members[i].first);
        out += ':';
        Write(out, v.members[i].second);
      }
      out += '}';
      break;
    case Value::Kind::kArray:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        Write(out, v.items[i]);
      }
      out += ']';
      break;
  }
}

// `b` is `a` after a write and a read: texts repaired, everything else equal.
bool SameAfterRoundTrip(const Value& a, const Value& b) {
  if (a.kind != b.kind || a.members.size() != b.members.size() ||
      a.items.size() != b.items.size()) {
    return false;
  }
  bool text = a.kind == Value::Kind::kString ? platform::json::RepairUtf8(a.text) == b.text
                                             : a.text == b.text;
  if (!text) return false;
  for (size_t i = 0; i < a.members.size(); ++i) {
    if (platform::json::RepairUtf8(a.members[i].first) != b.members[i].first ||
        !SameAfterRoundTrip(a.members[i].second, b.members[i].second)) {
      return false;
    }
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!SameAfterRoundTrip(a.items[i], b.items[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // The writer alone, on the raw bytes as one text.
  std::string quoted;
  platform::json::AppendString(quoted, in);
  FUZZ_CHECK(fuzz::SafeJsonText(quoted));

  auto parsed = platform::json::Parse(in);
  // A text read as one whole value fails where the value does, or after it on the first
  // byte that is not a blank.
  auto whole = platform::json::ParseWhole(in);
  if (!parsed) {
    // "string: `<text read so far>`, error: `<reason>`", the text a prefix of the input.
    const std::string& msg = parsed.error().message;
    FUZZ_CHECK(msg.rfind("string: `", 0) == 0);
    size_t end = msg.rfind("`, error: `");
    FUZZ_CHECK(end != std::string::npos && msg.back() == '`');
    FUZZ_CHECK(in.substr(0, end - 9) == std::string_view(msg).substr(9, end - 9));
    FUZZ_CHECK(!whole && whole.error().message == msg);
    return 0;
  }
  if (!whole) {
    const std::string& msg = whole.error().message;
    constexpr std::string_view kTail = "`, error: `json: more text after the value`";
    FUZZ_CHECK(msg.size() >= 9 + kTail.size() && msg.rfind("string: `", 0) == 0 &&
               msg.compare(msg.size() - kTail.size(), kTail.size(), kTail) == 0);
    std::string_view read = std::string_view(msg).substr(9, msg.size() - 9 - kTail.size());
    FUZZ_CHECK(read.size() < in.size() && in.substr(0, read.size()) == read);
    char next = in[read.size()];
    FUZZ_CHECK(next != ' ' && next != '\t' && next != '\n' && next != '\r');
  }
  std::string written;
  Write(written, *parsed);
  FUZZ_CHECK(fuzz::SafeJsonText(written));
  auto again = platform::json::Parse(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(SameAfterRoundTrip(*parsed, *again));
  return 0;
}
