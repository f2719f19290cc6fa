#include "platform/config/schema.h"

#include <fcntl.h>
#include <rapidjson/error/en.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/json/decode_errors.h"

namespace platform::config {
namespace internal {
namespace {

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

std::string Mismatch(const std::string& path) { return "error: type mismatch for field " + path; }

std::string JoinOptions(const std::vector<std::string>& opts) {
  std::string out = "[";
  for (size_t i = 0; i < opts.size(); ++i) {
    if (i) out += " ";
    out += opts[i];
  }
  return out + "]";
}

bool Present(const json::Value& map, const std::string& key) {
  const json::Value* v = map.Find(key);
  return v && v->kind != json::Value::Kind::kNull;
}

// The value a default stands for, as if it had been written in the file.
json::Value DefaultValue(const Field& f) {
  json::Value v;
  v.text = f.mark.default_value;
  switch (f.kind) {
    case Kind::kInt:
    case Kind::kFloat:
      v.kind = json::Value::Kind::kNumber;
      break;
    case Kind::kBool:
      v.kind = json::Value::Kind::kBool;
      break;
    default:
      v.kind = json::Value::Kind::kString;
      break;
  }
  return v;
}

Status CheckMarks(const Field& f, const json::Value& v, const std::string& path) {
  if (!f.mark.options.empty() &&
      std::find(f.mark.options.begin(), f.mark.options.end(), v.text) == f.mark.options.end()) {
    if (f.kind == Kind::kText) {
      return Err("error: value " + Quote(v.text) + " for field " + Quote(path) +
                 " is not defined in options " + Quote(JoinOptions(f.mark.options)));
    }
    return Err("error: value " + Quote(v.text) + " is not defined in options " +
               Quote(JoinOptions(f.mark.options)));
  }
  if (f.mark.range && f.kind == Kind::kInt) {
    auto n = ParseInt(v.text);
    if (n && (*n < f.mark.range->first || *n > f.mark.range->second)) {
      return Err("wrong number range setting");
    }
  }
  return {};
}

}  // namespace

bool AllOptional(const std::vector<Field>& fields) {
  return std::all_of(fields.begin(), fields.end(), [](const Field& f) {
    if (f.kind == Kind::kEmbedded) return f.all_optional;
    return f.mark.presence != Mark::Presence::kRequired ||
           (f.kind == Kind::kSection && f.all_optional);
  });
}

Result<int64_t> ParseInt(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || (s[0] == '-' && s.size() == 1) || p != s.data() + s.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Err("not a whole number: " + Quote(text));
  }
  if (ec == std::errc::result_out_of_range) {
    return Err("a whole number outside the 64-bit range: " + Quote(text));
  }
  return v;
}

Result<std::string> ScalarText(const json::Value& v, Kind kind, const std::string& path) {
  using K = json::Value::Kind;
  bool fits = (kind == Kind::kText && v.kind == K::kString) ||
              ((kind == Kind::kInt || kind == Kind::kFloat) && v.kind == K::kNumber) ||
              (kind == Kind::kBool && v.kind == K::kBool);
  if (!fits) return Err(Mismatch(path));
  return v.text;
}

Result<std::vector<std::string>> TextList(const json::Value& v, const std::string& path) {
  const json::Value* list = &v;
  json::Value parsed;
  if (v.kind == json::Value::Kind::kString) {
    // One array and nothing else: a text with more after the array is not a list.
    auto p = json::ParseWhole(v.text);
    if (!p || p->kind != json::Value::Kind::kArray) return Err(Mismatch(path));
    parsed = std::move(*p);
    list = &parsed;
  }
  if (list->kind != json::Value::Kind::kArray) return Err(Mismatch(path));
  std::vector<std::string> out;
  for (const auto& item : list->items) {
    if (item.kind != json::Value::Kind::kString) return Err(Mismatch(path));
    out.push_back(item.text);
  }
  return out;
}

Status FillFields(const std::vector<Field>& fields, void* record, const json::Value& map,
                  const std::string& prefix) {
  for (const Field& f : fields) {
    if (f.kind == Kind::kEmbedded) {
      if (auto st = f.fill(record, &map, prefix); !st) return st;
      continue;
    }
    const std::string path = prefix + f.key;
    const json::Value* v = map.Find(f.key);
    if (v && v->kind == json::Value::Kind::kNull) v = nullptr;
    if (!f.mark.present_with.empty() && (v != nullptr) != Present(map, f.mark.present_with)) {
      std::string section = prefix.empty() ? "" : prefix.substr(0, prefix.size() - 1);
      return Err("values for " + Quote(f.key) + " and " + Quote(f.mark.present_with) +
                 " should be both provided or both not in " + Quote(section));
    }
    if (v) {
      if (f.kind == Kind::kSection && !v->is_object()) return Err(Mismatch(path));
      if ((f.kind == Kind::kSectionList) && v->kind != json::Value::Kind::kArray) {
        return Err(Mismatch(path));
      }
      if (auto st = f.fill(record, v, path); !st) return st;
      if (auto st = CheckMarks(f, *v, path); !st) return st;
      continue;
    }
    // Absent key.
    if (f.kind == Kind::kSection) {
      if (f.all_optional) {
        if (auto st = f.fill(record, nullptr, path); !st) return st;
      } else if (f.mark.presence == Mark::Presence::kRequired) {
        return Err(Quote(path) + " is not set");
      }
      continue;
    }
    switch (f.mark.presence) {
      case Mark::Presence::kOptional:
        break;
      case Mark::Presence::kDefault: {
        json::Value d = DefaultValue(f);
        if (auto st = f.fill(record, &d, path); !st) return st;
        break;
      }
      case Mark::Presence::kRequired:
        if (f.kind == Kind::kTextList || f.kind == Kind::kSectionList) return Err(Mismatch(path));
        return Err("field " + path + " is not set");
    }
  }
  return {};
}

}  // namespace internal

namespace {

bool PlainBool(const std::string& s) {
  static const char* kWords[] = {"true", "True", "TRUE", "false", "False", "FALSE"};
  return std::any_of(std::begin(kWords), std::end(kWords), [&](const char* w) { return s == w; });
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, scanned by hand: std::regex
// recurses once per character and overflows the stack on a long scalar.
bool PlainNumber(std::string_view s) {
  size_t i = 0;
  auto sign = [&] {
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  };
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  sign();
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    sign();
    if (!digits()) return false;
  }
  return i == s.size();
}

// The decimal text of a scalar that yaml-cpp reads as an integer: an optional sign, then
// decimal digits, "0" and octal digits (017 is 15) or "0x"/"0X" and hex digits, within
// the 64-bit range (up to 2^64-1 for a positive one). Its reading is asked directly, so
// what counts as an integer here is exactly what it converts; 0o17, 0b101 and 1_000 are
// not among them. Empty when the scalar is no such integer.
std::string YamlIntegerText(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  size_t digit = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (digit >= s.size() || s[digit] < '0' || s[digit] > '9') return "";
  if (int64_t v; YAML::convert<int64_t>::decode(n, v)) return std::to_string(v);
  if (uint64_t v; YAML::convert<uint64_t>::decode(n, v)) return std::to_string(v);
  return "";
}

bool PlainNull(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Aliases are expanded into the tree, so a few hundred bytes of nested aliases can stand
// for billions of values: the tree is cut off at kMaxYamlValues.
constexpr size_t kMaxYamlValues = 100000;

// Fills `v` from `n`; false when the tree would pass `budget` values.
bool FromYaml(const YAML::Node& n, json::Value& v, size_t& budget) {
  if (budget == 0) return false;
  --budget;
  using K = json::Value::Kind;
  switch (n.Type()) {
    case YAML::NodeType::Map:
      v.kind = K::kObject;
      for (const auto& kv : n) {
        v.members.emplace_back(kv.first.Scalar(), json::Value{});
        if (!FromYaml(kv.second, v.members.back().second, budget)) return false;
      }
      break;
    case YAML::NodeType::Sequence:
      v.kind = K::kArray;
      for (const auto& item : n) {
        if (!FromYaml(item, v.items.emplace_back(), budget)) return false;
      }
      break;
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      const std::string& tag = n.Tag();
      v.text = s;
      v.kind = K::kString;
      bool number_tag = tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float";
      if (tag == "?" || number_tag) {
        // Numbers are held as their decimal text, whatever notation the file used.
        if (std::string decimal = YamlIntegerText(n); !decimal.empty()) {
          v.kind = K::kNumber;
          v.text = std::move(decimal);
          break;
        }
      }
      if (tag == "?") {
        if (PlainBool(s)) {
          v.kind = K::kBool;
          v.text = (s[0] == 't' || s[0] == 'T') ? "true" : "false";
        } else if (PlainNumber(s)) {
          v.kind = K::kNumber;
        } else if (PlainNull(s)) {
          v.text.clear();
        }
      } else if (number_tag) {
        v.kind = K::kNumber;
      } else if (tag == "tag:yaml.org,2002:bool") {
        v.kind = K::kBool;
      }
      break;
    }
    default:  // null or undefined: an empty value is empty text
      v.kind = K::kString;
      break;
  }
  return true;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The whole file, or the system's error for the open or the read ("is a directory" for a
// directory, which opens but cannot be read).
Result<std::string> ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("open " + path + ": " + LowerFirst(std::strerror(errno)));
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Err("read " + path + ": " + LowerFirst(std::strerror(e)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

constexpr std::string_view kJsonBlanks = " \t\r\n";

// One past the end of the value that `text` starts with (after a byte-order mark and
// blanks, which the JSON reader skips). `text` is known to start with a well-formed value,
// so only strings and brackets need following.
size_t EndOfValue(std::string_view text) {
  size_t i = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  i = std::min(text.find_first_not_of(kJsonBlanks, i), text.size());
  if (i == text.size()) return i;
  if (text[i] == 't' || text[i] == 'n') return i + 4;
  if (text[i] == 'f') return i + 5;
  if (text[i] != '{' && text[i] != '[' && text[i] != '"') {  // a number
    auto digits = [&] { i = std::min(text.find_first_not_of("0123456789", i), text.size()); };
    if (text[i] == '-') ++i;
    digits();
    if (i < text.size() && text[i] == '.') {
      ++i;
      digits();
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
      digits();
    }
    return i;
  }
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

}  // namespace

Result<json::Value> ReadFile(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  std::string ext = (dot == std::string::npos || (slash != std::string::npos && dot < slash))
                        ? ""
                        : path.substr(dot);
  bool yaml = ext == ".yaml" || ext == ".yml";
  if (!yaml && ext != ".json") return Err("unrecognized file type: " + path);

  auto text = ReadAll(path);
  if (!text) return text.error();
  return ParseText(*text, yaml ? Format::kYaml : Format::kJson);
}

Result<json::Value> ParseText(std::string_view text, Format format) {
  json::Value tree;
  if (format == Format::kYaml) {
    try {
      YAML::Node root = YAML::Load(std::string(text));
      if (!root.IsMap()) return Err("only map-like configs are supported");
      size_t budget = kMaxYamlValues;
      if (!FromYaml(root, tree, budget)) {
        return Err("yaml: the document expands to more than " + std::to_string(kMaxYamlValues) +
                   " values");
      }
    } catch (const YAML::Exception& e) {
      return Err(e.what());
    }
  } else {
    auto parsed = json::Parse(text);
    if (!parsed) return parsed.error();
    // The reader stops after the first value; a file holds that one value and nothing
    // after it but blanks.
    if (size_t rest = text.find_first_not_of(kJsonBlanks, EndOfValue(text));
        rest != std::string_view::npos) {
      return Err(json::DecodeFailure(
          text.substr(0, rest),
          rapidjson::GetParseError_En(rapidjson::kParseErrorDocumentRootNotSingular)));
    }
    if (!parsed->is_object()) return Err("only map-like configs are supported");
    tree = std::move(*parsed);
  }
  return tree;
}

}  // namespace platform::config
