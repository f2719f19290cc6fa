#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string_view>

#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace platform::json {
namespace {

TEST(JsonWriter, EscapesAsTheRepliesNeed) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line\nquote\"back\\", R"("line\nquote\"back\\")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"中文", "\"中文\""},
      {"bad\xFFutf8", R"("bad\ufffdutf8")"},
      {std::string("\x01", 1), R"("\u0001")"},
      // escapes between and at the ends of runs copied as they are
      {"<中\xE2\x80\xA8x&", R"("\u003c中\u2028x\u0026")"},
      {"ab\xE4\xB8", R"("ab\ufffd\ufffd")"},
      // surrogates and overlong forms are not text; U+FFFD itself is
      {"\xED\xA0\x80|\xE0\x80\x80|\xEF\xBF\xBD", R"("\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd|)"
                                                 "\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriter, Float32ShortestForm) {
  struct Case {
    float in;
    const char* out;
  } cases[] = {{0.1f, "0.1"},
               {2.5f, "2.5"},
               {0.f, "0"},
               {3.f, "3"},
               {1.1f, "1.1"},
               {12.5f, "12.5"},
               {1e21f, "1e+21"},
               {1e-7f, "1e-7"},
               {1e-6f, "0.000001"},
               {-123456.7f, "-123456.7"},
               {1e20f, "100000000000000000000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    ASSERT_TRUE(AppendFloat(out, c.in, true));
    EXPECT_EQ(out, c.out);
  }
  std::string out;
  EXPECT_FALSE(AppendFloat(out, std::numeric_limits<float>::quiet_NaN(), true));
  EXPECT_FALSE(AppendFloat(out, INFINITY, true));
}

TEST(JsonReader, KeepsNumberTextAndStopsAfterOneValue) {
  auto v = Parse(R"({"a":12345678901234567890,"b":1.10,"c":[1,"x"]} trailing)");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->Find("a")->text, "12345678901234567890");
  EXPECT_EQ(v->Find("b")->text, "1.10");
  EXPECT_EQ(v->Find("c")->items.size(), 2u);
}

TEST(JsonReader, ErrorsCarryTextReadSoFar) {
  auto v = Parse(R"({"a":)");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message.rfind("string: `{\"a\":`, error: `", 0), 0u) << v.error().message;
  std::string deep(20000, '[');
  auto d = Parse(deep);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message.find("error: `json: nested deeper than 10000 levels`"),
            std::string::npos)
      << d.error().message.substr(0, 200);
}

// Text that is not UTF-8 is decoded as JSON decoders do: each bad byte, and each escape
// of a lone surrogate, becomes U+FFFD; everything else stays as written.
TEST(JsonReader, RepairsTextThatIsNotUtf8) {
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string json;  // the string member "s"
    std::string want;
  };
  const Case cases[] = {
      {"valid text",
       "\"a\xE4\xB8\xAD"
       "b\"",
       "a\xE4\xB8\xAD"
       "b"},
      {"a stray byte",
       "\"a\xFF"
       "b\"",
       "a" + kFffd + "b"},
      {"a cut sequence, byte by byte", "\"\xE4\xB8\"", kFffd + kFffd},
      {"an encoded surrogate", "\"\xED\xA0\x80\"", kFffd + kFffd + kFffd},
      {"a lone high surrogate", R"("a\ud800b")", "a" + kFffd + "b"},
      {"a lone low surrogate", R"("\udc00")", kFffd},
      {"a high surrogate before another escape", R"("\uD800\u0041")", kFffd + "A"},
      {"two highs, then a low", R"("\ud800\ud83d\ude00")", kFffd + "\xF0\x9F\x98\x80"},
      {"a pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"an escaped backslash before u", R"("\\ud800")", "\\ud800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Parse("{\"s\":" + c.json + "}");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->Find("s")->text, c.want);
  }
  // A member name is repaired the same way.
  auto v = Parse("{\"k\xFF\":1}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->members[0].first, "k" + kFffd);
  // The error of a later fault still shows the text as it was sent.
  auto bad = Parse(R"({"s":"\ud800",)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind(R"(string: `{"s":"\ud800",`)", 0), 0u) << bad.error().message;
}

// A number of any size is valid JSON: beyond the range of a double it is read as any
// other, its text kept as written, wherever it stands.
TEST(JsonReader, NumbersBeyondADouble) {
  const std::string digits400 = "1" + std::string(399, '7');
  struct Case {
    const char* name;
    std::string json;
    std::string want;  // the text of the number at "n", or of the first item of "l"
  };
  const Case cases[] = {
      {"a large exponent", R"({"n":1e400})", "1e400"},
      {"a large negative value", R"({"n":-1E999})", "-1E999"},
      {"400 digits", "{\"n\":" + digits400 + "}", digits400},
      {"400 negative digits with a fraction", "{\"n\":-" + digits400 + ".5e+3}",
       "-" + digits400 + ".5e+3"},
      {"in a list after small numbers", R"({"l":[1e400,2,-3.5],"n":0})", "0"},
      {"beside strings that look like numbers", R"({"s":"1e400","n":12e999,"t":"-9"})", "12e999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.json);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->Find("n")->text, c.want);
    EXPECT_EQ(v->Find("n")->kind, Value::Kind::kNumber);
  }
  // Whatever follows a number ends it where it ended before: a sign, a point or an
  // exponent after one is not read into it (found by fuzzing: "401e400-10.1" once read
  // as "401e400-").
  struct Root {
    std::string json;
    std::string want;  // the root number's text; what follows the root is not read
  };
  const Root roots[] = {
      {"\n\n401e400-10.1\x11", "401e400"},
      {"1e400e5", "1e400"},
      {"1e400.5", "1e400"},
      {"-1e999+1", "-1e999"},
      {"1e400 -1e400", "1e400"},
      {"1.5e400e", "1.5e400"},
  };
  for (const auto& r : roots) {
    SCOPED_TRACE(r.json);
    auto v = Parse(r.json);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->text, r.want);
  }
  auto list = Parse(R"({"l":[1e400,2,-3.5,"1e999"]})");
  ASSERT_TRUE(list);
  const auto& items = list->Find("l")->items;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].text, "1e400");
  EXPECT_EQ(items[1].text, "2");
  EXPECT_EQ(items[2].text, "-3.5");
  EXPECT_EQ(items[3].kind, Value::Kind::kString);
  EXPECT_EQ(items[3].text, "1e999");

  // In a member that is not built, nested deep, it is still read and passed over.
  const std::function<bool(std::string_view)> only_a = [](std::string_view k) { return k == "a"; };
  auto some = ParseMembers(R"({"x":{"y":[1e400,{"z":-1e999}]},"a":"b"})", &only_a);
  ASSERT_TRUE(some) << some.error().message;
  EXPECT_EQ(some->members.size(), 1u);
  EXPECT_EQ(some->Find("a")->text, "b");

  // Faults elsewhere are still faults, told at the place they are in the text as sent.
  struct Fault {
    const char* name;
    std::string json;
    std::string read;  // the text read before the fault
  };
  const Fault faults[] = {
      {"a comma after a large number", R"({"n":1e400,})", R"({"n":1e400,)"},
      {"a fraction without digits", R"({"n":1e400,"m":1.e999})", R"({"n":1e400,"m":1.)"},
      {"a leading zero", R"({"n":1e400,"m":01})", R"({"n":1e400,"m":0)"},
      {"an exponent without digits", R"({"n":1e400,"m":1e})", R"({"n":1e400,"m":1e)"},
      {"a number that does not end", R"({"n":1e400,"m":1e999)", R"({"n":1e400,"m":1e999)"},
      {"a large number run into a sign", R"({"n":1e400-1})", R"({"n":1e400)"},
      {"a large number run into an exponent", R"({"n":[1e400e5]})", R"({"n":[1e400)"},
      {"a large number run into a point", R"({"n":[1e400.5]})", R"({"n":[1e400)"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    auto v = Parse(f.json);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message.rfind("string: `" + f.read + "`, error: `", 0), 0u)
        << v.error().message;
  }
}

// A text that must be one value: blanks may surround it, nothing else may follow it.
TEST(JsonReader, ParseWholeWantsOneValue) {
  struct Case {
    std::string json;
    std::string error;  // empty: parsed
  };
  const Case cases[] = {
      {R"(["a"])", ""},
      {" \t\r\n[\"a\"] \t\r\n", ""},
      {R"({"a":1e400})", ""},
      {R"(["a"] junk)", "string: `[\"a\"] `, error: `json: more text after the value`"},
      {R"(["a"]["b"])", "string: `[\"a\"]`, error: `json: more text after the value`"},
      {R"(["a"] 1)", "string: `[\"a\"] `, error: `json: more text after the value`"},
      {std::string("[\"a\"]\0", 6), "string: `[\"a\"]`, error: `json: more text after the value`"},
      {"1e400 1", "string: `1e400 `, error: `json: more text after the value`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = ParseWhole(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << v.error().message;
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message, c.error);
      EXPECT_TRUE(Parse(c.json));  // one value at the start, which Parse takes alone
    }
  }
}

// A control character written as it is inside a string is named as what it is.
TEST(JsonReader, RawControlCharactersInStrings) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {"a line feed", "{\"s\":\"a\nb\"}",
       "string: `{\"s\":\"a`, error: `json: control character U+000A in a string must be "
       "escaped`"},
      {"a tab", "{\"s\":\"\t\"}",
       "string: `{\"s\":\"`, error: `json: control character U+0009 in a string must be escaped`"},
      {"U+001F in a member name", "{\"k\x1f\":1}",
       "string: `{\"k`, error: `json: control character U+001F in a string must be escaped`"},
      {"a NUL", std::string("{\"s\":\"a\0\"}", 10),
       "string: `{\"s\":\"a`, error: `json: control character U+0000 in a string must be escaped`"},
      // Not a control character: the reader's own words.
      {"an unknown escape", R"({"s":"\x"})",
       "string: `{\"s\":\"`, error: `Invalid escape character in string.`"},
      {"a string that does not end", R"({"s":"a)",
       "string: `{\"s\":\"a`, error: `Missing a closing quotation mark in string.`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.json);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, c.error);
  }
  // Escaped, they are text like any other.
  auto ok = Parse(R"({"s":"a\n\t\u0000\u001f"})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->Find("s")->text, std::string("a\n\t\0\x1f", 5));
}

}  // namespace
}  // namespace platform::json
