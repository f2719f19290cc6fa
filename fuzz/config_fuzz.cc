// The configuration loader: any bytes, read as a YAML file and as a JSON file, then filled
// into each of the four records (main, logs, db, routes). Loading never crashes and never
// throws; when it fails, the reason is one of the loader's own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/internal/config/config.h"
#include "entity/entity.h"
#include "fuzz/check.h"
#include "platform/config/schema.h"

namespace {

using platform::config::Format;

// The reasons a record can be refused for, each by the start of its text.
bool FillReason(const std::string& msg) {
  static constexpr std::string_view kStarts[] = {
      "field ",  // required key absent
      "\"",      // required section absent
      "error: type mismatch for field ",
      "error: value \"",  // not among the allowed values
      "wrong number range setting",
      "values for \"",  // CertFile and its companions
      "not a whole number: \"",
      "a whole number outside the 64-bit range: \"",
      "not a number: \"",
  };
  for (auto start : kStarts) {
    if (msg.rfind(start, 0) == 0) return true;
  }
  return false;
}

template <class T>
void Fill(const platform::json::Value& tree, const platform::config::Schema<T>& schema) {
  T record{};
  auto st = schema.Fill(tree, record);
  if (!st) FUZZ_CHECK(FillReason(st.error().message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Format format : {Format::kYaml, Format::kJson}) {
    auto tree = platform::config::ParseText(text, format);
    if (!tree) {
      FUZZ_CHECK(!tree.error().message.empty());
      if (format == Format::kJson &&
          tree.error().message != "only map-like configs are supported") {
        FUZZ_CHECK(tree.error().message.rfind("string: `", 0) == 0);
      }
      continue;
    }
    FUZZ_CHECK(tree->is_object());
    Fill(*tree, config::ConfigSchema());
    Fill(*tree, entity::LogcSchema());
    Fill(*tree, config::DbSchema());
    Fill(*tree, config::RoutesSchema());
  }
  return 0;
}
