/*
 * Pins how a dynamically typed Any becomes an integer, a text or a list of texts. Tables feed
 * IntAllDef and InterfaceToStr one value per row, so the edge cases of each kind stand side by
 * side. Bind is checked for what it writes, what it leaves alone when it fails, and the exact
 * wording of its errors. The cases share no state across tests, but within a Bind test several
 * calls may write to the same target.
 */
#include "common/conv.h"

#include <gtest/gtest.h>

#include <cmath>

namespace common {
namespace {

using T = Any::Type;

// Separates two kinds of failure. Text that cannot be read as a whole number, such as 12abc, gives
// 0, while a kind the function does not convert, such as a boolean, gives the caller's default.
// Numbers too large for the result differ as well: text and big integers stop at the nearest
// limit, but a float of 1e300 gives INT64_MIN, as NaN does.
TEST(IntAllDef, Table) {
  struct Case {
    const char* name;
    Any in;
    int64_t want;
  } cases[] = {
      {"native", Any::Int(42), 42},
      {"int32", Any::Int(-7, T::kInt32), -7},
      {"int64", Any::Int(INT64_MIN, T::kInt64), INT64_MIN},
      {"int8", Any::Int(-5, T::kInt8), -5},
      {"float64 truncates", Any::Float64(-3.99), -3},
      {"float64 NaN", Any::Float64(NAN), INT64_MIN},
      {"float64 too big", Any::Float64(1e300), INT64_MIN},
      {"float32", Any::Float32(7.9f), 7},
      {"text 12abc", Any::Text("12abc"), 0},
      {"text empty", Any::Text(""), 0},
      {"text leading blank", Any::Text(" 12"), 0},
      {"text +12", Any::Text("+12"), 12},
      {"text -0012", Any::Text("-0012"), -12},
      {"text saturates up", Any::Text("9223372036854775808"), INT64_MAX},
      {"text saturates down", Any::Text("-99999999999999999999"), INT64_MIN},
      {"big int", Any::BigInt("123456789012345678901234"), INT64_MAX},
      {"big int absent", Any::NullRef(T::kBigInt), 0},
      {"big float 123", Any::BigFloat(123), 123},
      {"big float 1e6", Any::BigFloat(1000000), 0},
      {"big float 2.5", Any::BigFloat(2.5), 0},
      {"unsigned", Any::Uint(5), 99},
      {"bool", Any::Bool(true), 99},
      {"absent", Any::Absent(), 99},
      {"duration", Any::Int(5, T::kDuration), 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 99 is expected of no convertible row, so seeing it proves that the default was used.
    EXPECT_EQ(IntAllDef(c.in, 99), c.want);
  }
}

// Floats are written with the fewest digits that identify them, and with an exponent when very
// small or large: 0.0001 and 100000 stay plain, 0.00001 and 1000000 become 1e-05 and 1e+06. A
// float32 is widened first, hence the long form of 0.1. Bytes come out as base64, an invalid UTF-8
// byte as the replacement character, and a list as an empty text.
TEST(InterfaceToStr, Table) {
  Any list;
  list.type = T::kList;
  list.list = {Any::Text("a")};
  struct Case {
    const char* name;
    Any in;
    std::string want;
  } cases[] = {
      {"absent", Any::Absent(), ""},
      {"false", Any::Bool(false), "false"},
      {"int8", Any::Int(-5, T::kInt8), "-5"},
      {"uint8", Any::Uint(255, T::kUint8), "255"},
      {"duration", Any::Int(1500, T::kDuration), "1500"},
      {"1e6", Any::Float64(1000000), "1e+06"},
      {"1e-5", Any::Float64(0.00001), "1e-05"},
      {"100000", Any::Float64(100000), "100000"},
      {"0.0001", Any::Float64(0.0001), "0.0001"},
      {"3.0", Any::Float64(3.0), "3"},
      {"1.5e-5", Any::Float64(1.5e-5), "1.5e-05"},
      {"1234567", Any::Float64(1234567), "1.234567e+06"},
      {"float32 widened", Any::Float32(0.1f), "0.10000000149011612"},
      {"NaN", Any::Float64(NAN), "NaN"},
      {"-Inf", Any::Float64(-INFINITY), "-Inf"},
      {"text", Any::Text("a<b&c"), "a<b&c"},
      {"bad utf8", Any::Text("a\xFF"), "a\xEF\xBF\xBD"},
      {"bytes", Any::Bytes("hello"), "aGVsbG8="},
      {"null text ref", Any::NullRef(T::kTextRef), ""},
      {"list", list, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InterfaceToStr(c.in), c.want);
  }
}

TEST(Bind, TargetMustBeAReferenceAndFailedListKeepsOldOne) {
  // A target holds a text pointer, a list pointer and a type name. With neither pointer set there
  // is nowhere to write, and the error quotes the type name, or "invalid" when that is empty.
  auto st = Bind(Any::Text("x"), BindTarget{nullptr, nullptr, "string"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "ptr input ret needed as type as input type string");
  EXPECT_EQ(Bind(Any::Text("x"), BindTarget{}).error().message,
            "ptr input ret needed as type as input type invalid");

  std::vector<std::string> target = {"old"};
  Any nums;
  nums.type = T::kList;
  nums.list = {Any::Int(1)};
  // The number cannot become a text item, and the old content must survive the failure.
  EXPECT_FALSE(Bind(nums, BindTarget{nullptr, &target, {}}));
  EXPECT_EQ(target, std::vector<std::string>{"old"});
  Any texts;
  texts.type = T::kList;
  texts.list = {Any::Text("a"), Any::Text("b")};
  EXPECT_TRUE(Bind(texts, BindTarget{nullptr, &target, {}}));
  // Success replaces the list instead of appending to it: "old" is gone.
  EXPECT_EQ(target, (std::vector<std::string>{"a", "b"}));
}

// A value that does not fit its target: the error names the value's kind and the target,
// and is printed as one line on standard output.
TEST(Bind, DecodeErrorsNameTheValueAndTheTarget) {
  Any map;
  map.type = T::kMap;
  map.map = {{"a", Any::Int(1)}};
  Any mixed;
  mixed.type = T::kList;
  // The first item fits a list of texts and the second does not, so the error must name the
  // number, not the array.
  mixed.list = {Any::Text("a"), Any::Int(1)};
  Any complex;
  complex.type = T::kComplex;
  std::string text;
  std::vector<std::string> list;
  struct Case {
    const char* name;
    Any data;
    BindTarget ret;
    std::string want;
  } cases[] = {
      {"map into text", map, {&text}, "json: cannot decode an object into a text field"},
      {"list into text", mixed, {&text}, "json: cannot decode an array into a text field"},
      {"number reference into text",
       Any::Int(7, T::kNumberRef),
       {&text},
       "json: cannot decode a number into a text field"},
      {"boolean into text",
       Any::Bool(true),
       {&text},
       "json: cannot decode a boolean into a text field"},
      {"text into a list",
       Any::Text("a"),
       {nullptr, &list},
       "json: cannot decode a string into a list of texts"},
      {"number inside a list",
       mixed,
       {nullptr, &list},
       "json: cannot decode a number into an item of a list of texts"},
      {"no JSON form", complex, {&text}, "json: the text ended before a value was read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing starts just before Bind and ends before the first ASSERT, which would otherwise
    // leave the test with standard output still redirected.
    testing::internal::CaptureStdout();
    auto st = Bind(c.data, c.ret);
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.want);
    EXPECT_EQ(printed, c.want + "\n");
  }
}

}  // namespace
}  // namespace common
