// docs/openapi.yaml stays true: its paths are the route table, and each route's headers
// and body members (names, types, which are required) are the request record's.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <set>

#include "api/internal/handler/routes.h"

namespace {

using platform::http::binding::Kind;
using platform::http::binding::Presence;
using platform::http::binding::Source;

// Rebuilds, from each route's field list, the headers, body members and required names it should
// have, and compares them with what the document declares for that path's post operation. Whole
// maps and sets are compared, so an entry missing or left over on either side fails.
TEST(OpenApi, MatchesRouteTableAndRecords) {
  YAML::Node doc = YAML::LoadFile(std::string(TEST_SOURCE_DIR) + "/docs/openapi.yaml");
  const auto& table = handler::RouteTable();
  EXPECT_EQ(doc["paths"].size(), table.size());
  for (const auto& row : table) {
    SCOPED_TRACE(row.path);
    YAML::Node op = doc["paths"][row.path]["post"];
    ASSERT_TRUE(op.IsMap());
    std::map<std::string, bool> headers, want_headers;
    for (const auto& p : op["parameters"]) {
      EXPECT_EQ(p["in"].as<std::string>(), "header");
      headers[p["name"].as<std::string>()] = p["required"].as<bool>();
    }
    std::map<std::string, std::string> members, want_members;
    std::set<std::string> required, want_required;
    YAML::Node schema = op["requestBody"]["content"]["application/json"]["schema"];
    // A route without a JSON body leaves both containers empty, which matches only if its fields
    // are all headers.
    if (schema) {
      for (const auto& kv : schema["properties"]) {
        members[kv.first.as<std::string>()] = kv.second["type"].as<std::string>();
      }
      for (const auto& r : schema["required"]) required.insert(r.as<std::string>());
    }
    for (const auto& f : row.fields()) {
      bool req = f.presence == Presence::kRequired;
      // A header carries its required flag in the map, so it must not reach want_required, which
      // lists body members only.
      if (f.source == Source::kHeader) {
        want_headers[f.name] = req;
        continue;
      }
      // Any kind other than text or integer is expected to be documented as an array.
      want_members[f.name] = f.kind == Kind::kText  ? "string"
                             : f.kind == Kind::kInt ? "integer"
                                                    : "array";
      if (req) want_required.insert(f.name);
    }
    EXPECT_EQ(headers, want_headers);
    EXPECT_EQ(members, want_members);
    EXPECT_EQ(required, want_required);
    for (const char* code : {"200", "400", "404", "405", "413", "499", "500", "503"}) {
      EXPECT_TRUE(op["responses"][code]) << code;
    }
  }
}

}  // namespace
