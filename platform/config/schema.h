#pragma once

// Typed configuration records filled from a YAML or JSON tree. A record declares each of
// its keys once (name, kind, presence, default, allowed values, range); the rules for
// filling live here and nowhere else.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/config/presence.h"
#include "platform/json/value.h"

namespace platform::config {

struct Mark {
  using Presence = ::platform::config::Presence;
  Presence presence = Presence::kRequired;
  std::string default_value;                         // as written in a file, for kDefault
  std::vector<std::string> options;                  // allowed values, empty = any
  std::optional<std::pair<int64_t, int64_t>> range;  // inclusive
  std::string present_with;  // key that must be present exactly when this one is
};

inline Mark Required() { return {}; }
inline Mark Optional() { return {Mark::Presence::kOptional, {}, {}, {}, {}}; }
inline Mark Default(std::string v) { return {Mark::Presence::kDefault, std::move(v), {}, {}, {}}; }
inline Mark Options(Mark m, std::vector<std::string> opts) {
  m.options = std::move(opts);
  return m;
}
inline Mark Range(Mark m, int64_t lo, int64_t hi) {
  m.range = {lo, hi};
  return m;
}
inline Mark PresentWith(Mark m, std::string key) {
  m.present_with = std::move(key);
  return m;
}

namespace internal {

enum class Kind { kText, kInt, kBool, kFloat, kTextList, kSection, kSectionList, kEmbedded };

struct Field {
  std::string key;
  Kind kind;
  Mark mark;
  // Fills the field of `record` from `value` (nullptr when the key is absent and a
  // default or section defaults apply). `path` is the dotted key path for messages.
  std::function<Status(void* record, const json::Value* value, const std::string& path)> fill;
  // For sections: whether every key inside is optional or defaulted.
  bool all_optional = true;
};

Status FillFields(const std::vector<Field>& fields, void* record, const json::Value& map,
                  const std::string& prefix);
Result<std::string> ScalarText(const json::Value& v, Kind kind, const std::string& path);
Result<int64_t> ParseInt(const std::string& text);
// A list of texts: a JSON array of strings, or a text that holds exactly one such array
// (blanks around it allowed). Anything else is a type mismatch naming `path`. Configuration
// lists and request bodies' lists both follow this rule.
Result<std::vector<std::string>> TextList(const json::Value& v, const std::string& path);
bool AllOptional(const std::vector<Field>& fields);

}  // namespace internal

template <class T>
class Schema {
 public:
  Schema& Text(std::string key, std::string T::*m, Mark mark = Required()) {
    return Scalar(std::move(key), internal::Kind::kText, std::move(mark),
                  [m](T& r, const std::string& s) -> Status {
                    r.*m = s;
                    return {};
                  });
  }
  Schema& Int(std::string key, int64_t T::*m, Mark mark = Required()) {
    return Scalar(std::move(key), internal::Kind::kInt, std::move(mark),
                  [m](T& r, const std::string& s) -> Status {
                    auto v = internal::ParseInt(s);
                    if (!v) return v.error();
                    r.*m = *v;
                    return {};
                  });
  }
  Schema& Bool(std::string key, bool T::*m, Mark mark = Required()) {
    return Scalar(std::move(key), internal::Kind::kBool, std::move(mark),
                  [m](T& r, const std::string& s) -> Status {
                    r.*m = s == "true";
                    return {};
                  });
  }
  Schema& Float(std::string key, double T::*m, Mark mark = Required()) {
    return Scalar(std::move(key), internal::Kind::kFloat, std::move(mark),
                  [m](T& r, const std::string& s) -> Status {
                    try {
                      size_t used = 0;
                      double d = std::stod(s, &used);
                      if (used != s.size()) throw std::invalid_argument(s);
                      r.*m = d;
                    } catch (...) {
                      return Err("not a number: \"" + s + "\"");
                    }
                    return {};
                  });
  }
  Schema& TextList(std::string key, std::vector<std::string> T::*m, Mark mark = Required()) {
    internal::Field f{std::move(key), internal::Kind::kTextList, std::move(mark), nullptr};
    f.fill = [m](void* rec, const json::Value* v, const std::string& path) -> Status {
      if (!v) return {};
      auto list = internal::TextList(*v, path);
      if (!list) return list.error();
      static_cast<T*>(rec)->*m = std::move(*list);
      return {};
    };
    fields_.push_back(std::move(f));
    return *this;
  }
  template <class S>
  Schema& Section(std::string key, S T::*m, const Schema<S>& sub, Mark mark = Required()) {
    internal::Field f{std::move(key), internal::Kind::kSection, std::move(mark), nullptr};
    f.all_optional = internal::AllOptional(sub.fields());
    auto sub_fields = sub.fields();
    f.fill = [m, sub_fields](void* rec, const json::Value* v, const std::string& path) -> Status {
      S& target = static_cast<T*>(rec)->*m;
      static const json::Value kEmpty = [] {
        json::Value e;
        e.kind = json::Value::Kind::kObject;
        return e;
      }();
      return internal::FillFields(sub_fields, &target, v ? *v : kEmpty, path + ".");
    };
    fields_.push_back(std::move(f));
    return *this;
  }
  template <class S>
  Schema& SectionList(std::string key, std::vector<S> T::*m, const Schema<S>& sub,
                      Mark mark = Required()) {
    internal::Field f{std::move(key), internal::Kind::kSectionList, std::move(mark), nullptr};
    auto sub_fields = sub.fields();
    f.fill = [m, sub_fields](void* rec, const json::Value* v, const std::string& path) -> Status {
      if (!v) return {};
      std::vector<S> out;
      for (const auto& item : v->items) {
        if (!item.is_object()) return Err("error: type mismatch for field " + path);
        S s{};
        if (auto st = internal::FillFields(sub_fields, &s, item, path + "."); !st) return st;
        out.push_back(std::move(s));
      }
      static_cast<T*>(rec)->*m = std::move(out);
      return {};
    };
    fields_.push_back(std::move(f));
    return *this;
  }
  // A record whose keys stand at this record's own level.
  template <class S>
  Schema& Embed(S T::*m, const Schema<S>& sub) {
    internal::Field f{"", internal::Kind::kEmbedded, Optional(), nullptr};
    f.all_optional = internal::AllOptional(sub.fields());
    auto sub_fields = sub.fields();
    f.fill = [m, sub_fields](void* rec, const json::Value* v, const std::string& prefix) {
      return internal::FillFields(sub_fields, &(static_cast<T*>(rec)->*m), *v, prefix);
    };
    fields_.push_back(std::move(f));
    return *this;
  }

  Status Fill(const json::Value& map, T& out) const {
    return internal::FillFields(fields_, &out, map, "");
  }
  const std::vector<internal::Field>& fields() const { return fields_; }

 private:
  template <class Set>
  Schema& Scalar(std::string key, internal::Kind kind, Mark mark, Set set) {
    internal::Field f{std::move(key), kind, std::move(mark), nullptr};
    f.fill = [set, kind](void* rec, const json::Value* v, const std::string& path) -> Status {
      auto text = internal::ScalarText(*v, kind, path);
      if (!text) return text.error();
      return set(*static_cast<T*>(rec), *text);
    };
    fields_.push_back(std::move(f));
    return *this;
  }

  std::vector<internal::Field> fields_;
};

enum class Format { kYaml, kJson };

// Parses the text of a configuration file into a tree; the top level must be a mapping.
Result<json::Value> ParseText(std::string_view text, Format format);

// Reads a configuration file into a tree, choosing YAML or JSON by the extension.
Result<json::Value> ReadFile(const std::string& path);

// Loads `path` into `out`; the error text is the reason alone (the caller adds the path).
template <class T>
Status Load(const std::string& path, const Schema<T>& schema, T& out) {
  auto tree = ReadFile(path);
  if (!tree) return tree.error();
  return schema.Fill(*tree, out);
}

}  // namespace platform::config
