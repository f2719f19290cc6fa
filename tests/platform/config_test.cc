/*
 * Feeds short YAML and JSON texts to the loader and checks either the fields it fills or the error
 * it reports. A text is written to a temporary directory, Load reads it back by path against the
 * schema of the target struct, and the returned status decides which of the two is compared. Most
 * texts are made from one minimal valid document by removing or appending lines, so that a single
 * deviation explains the outcome. Errors are mostly compared whole, so rewording a message in the
 * loader breaks these tests.
 */
#include "api/internal/config/config.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "entity/entity.h"
#include "tests/fixtures/process.h"

namespace {

using platform::config::Load;

// Holds the keys the schema insists on and little else. It ends with a newline and its last key is
// at the top level, so a test can append further top-level lines directly.
constexpr const char* kMinimal = R"(Name: api
Port: 8888
Webrpcport: 8889
Gateway:
  ServerCode: tn
  Etcd: [127.0.0.1:2379]
MgoLogsName: visit
MgoLogsCount: 10
)";

// Erases the first occurrence of `line`, which must match exactly, indentation and trailing
// newline included. A text without it comes back unchanged, so a misspelt line would leave the key
// in place and the case would test something else. Matching is case-sensitive: "Port: 8888\n" does
// not touch Webrpcport.
std::string Without(std::string text, const std::string& line) {
  size_t p = text.find(line);
  if (p != std::string::npos) text.erase(p, line.size());
  return text;
}

TEST(ConfigLoad, DefaultsFillAbsentKeys) {
  testkit::TempDir dir;
  config::Config c;
  auto st = Load(dir.Write("a.yaml", kMinimal).string(), config::ConfigSchema(), c);
  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // status that succeeded.
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(c.Rest.Name, "api");
  EXPECT_EQ(c.Rest.Host, "0.0.0.0");
  EXPECT_EQ(c.Rest.Mode, "pro");
  EXPECT_EQ(c.Rest.MaxConns, 10000);
  EXPECT_EQ(c.Rest.MaxBytes, 1048576);
  EXPECT_EQ(c.Rest.Timeout, 3000);
  EXPECT_EQ(c.Rest.CpuThreshold, 900);
  EXPECT_EQ(c.Rest.Log.Mode, "console");
  EXPECT_EQ(c.Rest.Log.Path, "logs");
  EXPECT_EQ(c.Rest.Log.StackCooldownMillis, 100);
  EXPECT_EQ(c.Rest.Prometheus.Port, 9101);
  EXPECT_EQ(c.Rest.Prometheus.Path, "/metrics");
  EXPECT_EQ(c.Rest.Telemetry.Sampler, 1.0);
  // TnBase is absent from the text as a whole, yet its Timeout is filled: defaults reach into
  // sections that were not given.
  EXPECT_EQ(c.TnBase.Timeout, 2000);
  EXPECT_EQ(c.Gateway.Etcd, std::vector<std::string>{"127.0.0.1:2379"});
}

// A missing scalar is reported as not set, but a missing list as a type mismatch. Key names are
// case-sensitive, so `port` does not stand in for Port. An optional section may be left out, yet
// once TnBase.Etcd is given with Hosts, its Key is required too.
TEST(ConfigLoad, FailureReasons) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"no Webrpcport", Without(kMinimal, "Webrpcport: 8889\n"), "field Webrpcport is not set"},
      {"no Gateway", Without(kMinimal, "Gateway:\n  ServerCode: tn\n  Etcd: [127.0.0.1:2379]\n"),
       "\"Gateway\" is not set"},
      {"no Gateway.Etcd", Without(kMinimal, "  Etcd: [127.0.0.1:2379]\n"),
       "error: type mismatch for field Gateway.Etcd"},
      {"lower-case port", Without(kMinimal, "Port: 8888\n") + "port: 8888\n",
       "field Port is not set"},
      {"quoted Port", Without(kMinimal, "Port: 8888\n") + "Port: \"8888\"\n",
       "error: type mismatch for field Port"},
      {"numeric ServerCode", Without(kMinimal, "  ServerCode: tn\n") + "",  // replaced below
       ""},
      {"bad Mode", std::string(kMinimal) + "Mode: prod\n",
       "error: value \"prod\" for field \"Mode\" is not defined in options \"[dev test rt pre "
       "pro]\""},
      {"CpuThreshold range", std::string(kMinimal) + "CpuThreshold: 1200\n",
       "wrong number range setting"},
      {"fraction", Without(kMinimal, "Port: 8888\n") + "Port: 88.5\n",
       "not a whole number: \"88.5\""},
      {"cert trio",
       std::string(kMinimal) +
           "TnBase:\n  Etcd:\n    Hosts: [a]\n    Key: k\n    CertFile: c.pem\n",
       "values for \"CertKeyFile\" and \"CertFile\" should be both provided or both not in "
       "\"TnBase.Etcd\""},
      {"etcd without Key", std::string(kMinimal) + "TnBase:\n  Etcd:\n    Hosts: [a]\n",
       "field TnBase.Etcd.Key is not set"},
      {"not a map", "- a\n- b\n", "only map-like configs are supported"},
  };
  // The index must point at "numeric ServerCode", the sixth entry; a case inserted before it
  // shifts the position. This text is edited in place because ServerCode is nested under Gateway,
  // where a line appended at the end would not land.
  cases[5].text = std::string(kMinimal);
  // 14 is the length of "ServerCode: tn". The plain 12 that takes its place reads as a number,
  // which a text field refuses.
  cases[5].text.replace(cases[5].text.find("ServerCode: tn"), 14, "ServerCode: 12");
  cases[5].want = "error: type mismatch for field Gateway.ServerCode";
  testkit::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object per case, so nothing filled by one load can show up in the next.
    config::Config cfg;
    auto st = Load(dir.Write("c.yaml", c.text).string(), config::ConfigSchema(), cfg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.want);
  }
}

TEST(ConfigLoad, FileKindsAndOtherFiles) {
  testkit::TempDir dir;
  config::Config c;
  // The content is valid, so the extension alone causes the refusal: it is matched
  // case-sensitively, and the message repeats the path as it was passed.
  EXPECT_EQ(Load(dir.Write("a.YAML", kMinimal).string(), config::ConfigSchema(), c).error().message,
            "unrecognized file type: " + (dir.path() / "a.YAML").string());
  EXPECT_EQ(Load(dir.Write("noext", kMinimal).string(), config::ConfigSchema(), c).error().message,
            "unrecognized file type: " + (dir.path() / "noext").string());
  auto missing = Load((dir.path() / "none.yaml").string(), config::ConfigSchema(), c);
  EXPECT_NE(missing.error().message.find("no such file or directory"), std::string::npos);

  // JSON with a list given as one JSON-array text.
  auto json = dir.Write("a.json", R"({"Name":"api","Port":1,"Webrpcport":2,
    "Gateway":{"ServerCode":"tn","Etcd":"[\"h1\",\"h2\"]"},"MgoLogsName":"v","MgoLogsCount":3})");
  auto st = Load(json.string(), config::ConfigSchema(), c);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(c.Gateway.Etcd, (std::vector<std::string>{"h1", "h2"}));
  auto bad = Load(dir.Write("b.json", R"({"Name":)").string(), config::ConfigSchema(), c);
  // rfind with position 0 is a prefix test: it yields 0 when the message starts with this text and
  // npos otherwise. The JSON breaks off after the colon.
  EXPECT_EQ(bad.error().message.rfind("string: `", 0), 0u);

  entity::Logc logc;
  EXPECT_EQ(Load(dir.Write("l.yaml", "Mode: console\nPath: x\nLevel: [info]\n").string(),
                 entity::LogcSchema(), logc)
                .error()
                .message,
            "field KeepDays is not set");

  // With no mongo section the load succeeds and the address stays empty; the unknown key `other`
  // is ignored. Once mgoLog is given, a missing size is an error.
  config::Db db;
  ASSERT_TRUE(Load(dir.Write("d.yaml", "other: 1\n").string(), config::DbSchema(), db));
  EXPECT_EQ(db.Mongo.mgoLog.address, "");
  EXPECT_EQ(
      Load(dir.Write("d2.yaml", "mongo:\n  mgoLog:\n    address: h\n    dbName: d\n").string(),
           config::DbSchema(), db)
          .error()
          .message,
      "field mongo.mgoLog.size is not set");

  // An empty list counts as given. Leaving the key out is refused, with the same type mismatch as
  // for Gateway.Etcd.
  config::Routes routes;
  ASSERT_TRUE(
      Load(dir.Write("r.yaml", "ExcludeRoute: []\n").string(), config::RoutesSchema(), routes));
  EXPECT_EQ(Load(dir.Write("r2.yaml", "Other: 1\n").string(), config::RoutesSchema(), routes)
                .error()
                .message,
            "error: type mismatch for field ExcludeRoute");
}

TEST(ConfigLoad, LongPlainScalars) {
  // Plain scalars are classified as numbers or text; a long one once overflowed the stack.
  const std::string digits(1 << 20, '7');
  struct Case {
    const char* name;
    std::string port;
    std::string want;
  } cases[] = {
      {"long number", digits, "a whole number outside the 64-bit range: \"" + digits + "\""},
      {"long number then text", digits + "x", "error: type mismatch for field Port"},
      {"long fraction", "1." + digits, "not a whole number: \"1." + digits + "\""},
  };
  testkit::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    // The old Port line goes first, so the document holds one Port key.
    auto text = Without(kMinimal, "Port: 8888\n") + "Port: " + c.port + "\n";
    auto st = Load(dir.Write("long.yaml", text).string(), config::ConfigSchema(), cfg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.want);
  }
}

TEST(ConfigLoad, NestedAliasesAreCutOff) {
  // 452 bytes whose aliases expand to 10^8 values: refused instead of filling memory.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // a0 holds 10 values and each further list names the one before it ten times, so a1 stands for
  // 100 and a7 for 10^8.
  for (int i = 1; i < 8; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    // Starts at 1 because the first alias is already written with the opening bracket.
    for (int k = 1; k < 10; ++k) text += ", " + prev;
    text += "]\n";
  }
  testkit::TempDir dir;
  config::Config cfg;
  auto st = Load(dir.Write("laughs.yaml", text).string(), config::ConfigSchema(), cfg);
  ASSERT_FALSE(st);
  // The text also lacks the required keys, so this message shows that the expansion limit is
  // applied before missing fields are reported.
  EXPECT_EQ(st.error().message, "yaml: the document expands to more than 100000 values");

  // Aliases that stay small still load.
  auto ok = Load(dir.Write("alias.yaml", std::string(kMinimal) + "x: &l [a]\ny: *l\n").string(),
                 config::ConfigSchema(), cfg);
  EXPECT_TRUE(ok) << ok.error().message;
}

TEST(ConfigLoad, PlainScalarKinds) {
  // Which plain YAML scalars fill a number field and which stay text.
  struct Case {
    const char* port;
    // True means classified as a number, not that it loads: .5 is a number, though not a whole
    // one.
    bool number;
  } cases[] = {
      {"1", true},    {"-1", true},   {"+1", true},     {".5", true},   {"5.", true},
      {"1e3", true},  {"1E-3", true}, {"-.5e+2", true}, {"e3", false},  {".", false},
      {"+", false},   {"1e", false},  {"1.2.3", false}, {"0x10", true}, {"1_000", false},
      {"--1", false}, {"1e+", false},
  };
  testkit::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    config::Config cfg;
    auto text = Without(kMinimal, "Port: 8888\n") + "Port: " + c.port + "\n";
    auto st = Load(dir.Write("kind.yaml", text).string(), config::ConfigSchema(), cfg);
    // A number reaches the integer parser; text is refused as the wrong kind.
    bool mismatch = !st && st.error().message == "error: type mismatch for field Port";
    // Anything but the type mismatch counts as a number, a successful load included, so the
    // message is read only after checking that there is an error.
    EXPECT_EQ(!mismatch, c.number) << (st ? "loaded" : st.error().message);
  }
}

// Files as operators write them: integers in every notation the YAML parser reads as an
// integer, held as their decimal text; a path that is a directory; a JSON file with
// something after its value.
TEST(ConfigLoad, NotationsAndWholeFiles) {
  // The errors for trailing content quote the input up to where the extra value begins, so the
  // expected texts are built from this string. For `[1] 2` the quote is `[1] `, blank included.
  const std::string json = R"({"Name":"api","Port":1,"Webrpcport":2,"Gateway":{"ServerCode":"tn",
    "Etcd":["h"]},"MgoLogsName":"v","MgoLogsCount":3})";
  // Inserts the value as raw YAML, so quotes and tags such as !!int reach the parser.
  auto yaml_port = [](const std::string& port) {
    return Without(kMinimal, "Port: 8888\n") + "Port: " + port + "\n";
  };
  testkit::TempDir dir;
  // The names carry accepted extensions, so the load gets past the file type check and fails on
  // reading.
  std::filesystem::create_directory(dir.path() / "dir.yaml");
  std::filesystem::create_directory(dir.path() / "dir.json");
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> text;  // none: `file` is the directory made above
    std::string want_error;           // empty: it loads
    // Compared only when the load succeeds. 0xa1b2 is 10*4096 + 1*256 + 11*16 + 2 = 41394; 017 is
    // 8 + 7 = 15; 08 has a digit octal lacks and is read as decimal 8.
    int64_t want_port = 0;
  } cases[] = {
      {"hex", "c.yaml", yaml_port("0xa1b2"), "", 41394},
      {"hex, upper case", "c.yaml", yaml_port("0XA1B2"), "", 41394},
      {"hex, signed", "c.yaml", yaml_port("-0x10"), "", -16},
      {"octal", "c.yaml", yaml_port("017"), "", 15},
      {"octal, signed", "c.yaml", yaml_port("+017"), "", 15},
      {"plus sign", "c.yaml", yaml_port("+5"), "", 5},
      {"largest hex", "c.yaml", yaml_port("0x7FFFFFFFFFFFFFFF"), "",
       std::numeric_limits<int64_t>::max()},
      {"tagged hex", "c.yaml", yaml_port("!!int 0x1F"), "", 31},
      {"not octal: decimal", "c.yaml", yaml_port("08"), "", 8},
      {"hex past the range", "c.yaml", yaml_port("0xFFFFFFFFFFFFFFFF"),
       "a whole number outside the 64-bit range: \"18446744073709551615\""},
      // Not integers to the parser: text, so the wrong kind for a number.
      {"0o octal", "c.yaml", yaml_port("0o17"), "error: type mismatch for field Port"},
      {"binary", "c.yaml", yaml_port("0b101"), "error: type mismatch for field Port"},
      {"underscores", "c.yaml", yaml_port("1_000"), "error: type mismatch for field Port"},
      {"quoted hex", "c.yaml", yaml_port("'0x1F'"), "error: type mismatch for field Port"},
      {"yaml directory", "dir.yaml", std::nullopt,
       "read " + (dir.path() / "dir.yaml").string() + ": is a directory"},
      {"json directory", "dir.json", std::nullopt,
       "read " + (dir.path() / "dir.json").string() + ": is a directory"},
      {"json with blanks after", "c.json", json + "\n \t\r\n", "", 1},
      {"json with a stray brace", "c.json", json + "\n}\n",
       "string: `" + json +
           "\n`, error: `The document root must not be followed by other "
           "values.`"},
      {"json with a second object", "c.json", json + json,
       "string: `" + json + "`, error: `The document root must not be followed by other values.`"},
      {"json list with more", "c.json", "[1] 2",
       "string: `[1] `, error: `The document root must not be followed by other values.`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a text nothing is written, since the path already exists as a directory.
    auto path = c.text ? dir.Write(c.file, *c.text) : dir.path() / c.file;
    config::Config cfg;
    auto st = Load(path.string(), config::ConfigSchema(), cfg);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().message;
      // EXPECT_TRUE does not end the test, so this keeps a failed load from also being judged by
      // its port.
      if (st) {
        EXPECT_EQ(cfg.Rest.Port, c.want_port);
      }
    } else if (st) {
      // Records the failure without calling error() on a loaded status, and lets the remaining
      // cases run.
      ADD_FAILURE() << "loaded, want " << c.want_error;
    } else {
      EXPECT_EQ(st.error().message, c.want_error);
    }
  }
}

// A list key given as one text must hold exactly one JSON array of texts, blanks around it
// allowed: anything more is a value of the wrong kind, as request bodies' lists are.
TEST(ConfigLoad, ListGivenAsOneText) {
  struct Case {
    // YAML source, unescaped twice in the double-quoted case: C++ leaves \t as two characters and
    // YAML turns them into a real tab. Single-quoted YAML keeps the inner double quotes as they
    // are.
    const char* text;
    // Because empty stands for refusal, a text holding an empty array cannot be listed here as one
    // that loads.
    std::vector<std::string> want;  // empty: refused as the wrong kind
  } cases[] = {
      {R"(ExcludeRoute: '["^/a$"]')", {"^/a$"}},
      {R"(ExcludeRoute: ' ["^/a$", "^/b$"] ')", {"^/a$", "^/b$"}},
      {"ExcludeRoute: \"\\t[\\\"^/a$\\\"]\\n\"", {"^/a$"}},
      {R"(ExcludeRoute: '["^/a$"] and more')", {}},
      {R"(ExcludeRoute: '["^/a$"]["^/b$"]')", {}},
      {R"(ExcludeRoute: '["^/a$"] 1')", {}},
      {R"(ExcludeRoute: '["^/a$"],')", {}},
      {R"(ExcludeRoute: 'x ["^/a$"]')", {}},
  };
  testkit::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    config::Routes routes;
    auto st = Load(dir.Write("r.yaml", std::string(c.text) + "\n").string(), config::RoutesSchema(),
                   routes);
    if (c.want.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, "error: type mismatch for field ExcludeRoute");
    } else {
      ASSERT_TRUE(st) << st.error().message;
      EXPECT_EQ(routes.ExcludeRoute, c.want);
    }
  }
}

}  // namespace
