#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

}  // namespace
}  // namespace platform::json
