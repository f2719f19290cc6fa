// The form check: query and form-urlencoded escapes, and the framing of multipart bodies,
// the same whether a body arrives whole or a byte at a time.

#include "platform/http/form.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

// The verdict with the body fed in pieces of `step` bytes (0: whole).
Status Check(const std::string& ctype, const std::string& body, size_t step) {
  // A Content-Type that is no form, such as application/json or multipart/mixed, yields no check,
  // and the default Status counts as success. A multipart/form-data type with bad parameters must
  // still yield a check, since its error can reach the caller only through Finish.
  auto check = FormCheck::For(ctype);
  if (!check) return {};
  // Zero needs its own branch: as a stride in the loop below it would never advance.
  if (step == 0) {
    check->Feed(body);
  } else {
    // The last piece may be shorter, as substr stops at the end: 10 bytes in steps of 3 go in as
    // 3, 3, 3 and 1. An empty body makes no Feed call at all, so Finish has to reach its verdict
    // without one.
    for (size_t i = 0; i < body.size(); i += step)
      check->Feed(std::string_view(body).substr(i, step));
  }
  // Faults met while feeding are read only here, so the check has to keep them until Finish,
  // whatever is fed after them.
  return check->Finish();
}

TEST(FormCheck, MultipartFramingAndItsFaults) {
  const std::string kType = "multipart/form-data; boundary=XyZ";
  // The closing line end lets a delimiter follow directly, because one counts only at the start of
  // a line.
  const std::string kPart = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n";
  struct Case {
    const char* name;
    std::string ctype;
    std::string body;
    const char* want;  // the error's text; null: well formed
  };
  // Several rows depend on exact bytes. The binary content passes its length, 12, because it
  // starts with a NUL that would otherwise end the string. The oversized header is "A: " plus the
  // full limit, 3 bytes over and with no line end, so it must be refused before its line is
  // complete. Its expected text spells out 16384 and has to change along with kMaxPartHeaderBytes.
  // Rows with bad parameters and an empty body expect the parameter error, which therefore comes
  // before the missing delimiter.
  const Case cases[] = {
      {"one part", kType, kPart + "--XyZ--\r\n", nullptr},
      {"two parts, preamble and epilogue", kType,
       "preamble\r\n" + kPart + kPart + "--XyZ--\r\nepilogue --XyZ\r\n", nullptr},
      {"no parts at all", kType, "--XyZ--", nullptr},
      {"part without headers, empty content", kType, "--XyZ\r\n\r\n\r\n--XyZ--", nullptr},
      {"blanks after the delimiters", kType, "--XyZ \t\r\nA: b\r\n\r\nv\r\n--XyZ--  ", nullptr},
      {"LF line ends", kType, "--XyZ\nA: b\n\nv\n--XyZ--\n", nullptr},
      {"folded header line", kType, "--XyZ\r\nA: b\r\n  c\r\n\r\nv\r\n--XyZ--", nullptr},
      {"content that only begins like a delimiter", kType,
       "--XyZ\r\n\r\nx--XyZ\r\n--XyZz\r\n--XyZ-\r\n\r\r\n--XyZ--", nullptr},
      {"empty content without its line end", kType, "--XyZ\r\nA: b\r\n\r\n--XyZ--", nullptr},
      {"binary content", kType,
       "--XyZ\r\n\r\n" + std::string("\0\r\r\n-\xff\r\n--Xy", 12) + "\r\n--XyZ--", nullptr},
      {"type and parameter in upper case, quoted boundary",
       R"(Multipart/Form-Data; BOUNDARY="a b;c")", "--a b;c\r\n\r\nv\r\n--a b;c--", nullptr},
      {"other parameters around it", "multipart/form-data; charset=utf-8; boundary=XyZ; x=\"1\"",
       kPart + "--XyZ--", nullptr},
      {"no boundary parameter", "multipart/form-data", kPart + "--XyZ--",
       "multipart: no boundary parameter in Content-Type"},
      {"empty boundary", "multipart/form-data; boundary=\"\"", "",
       "multipart: invalid boundary parameter"},
      {"boundary over 70 bytes", "multipart/form-data; boundary=" + std::string(71, 'b'), "",
       "multipart: invalid boundary parameter"},
      {"malformed parameters", "multipart/form-data; boundary", "",
       "multipart: malformed Content-Type parameters"},
      {"unterminated quoted boundary", "multipart/form-data; boundary=\"abc", "",
       "multipart: malformed Content-Type parameters"},
      {"two boundaries", "multipart/form-data; boundary=a; boundary=b", "",
       "multipart: more than one boundary parameter in Content-Type"},
      {"empty body", kType, "", "multipart: no opening boundary delimiter in the body"},
      {"no opening delimiter", kType, "name=value",
       "multipart: no opening boundary delimiter in the body"},
      {"delimiter not at a line start", kType, "x--XyZ\r\n\r\nv",
       "multipart: no opening boundary delimiter in the body"},
      {"no closing delimiter", kType, kPart,
       "multipart: the body ends before its closing boundary delimiter"},
      {"ends inside the headers", kType, "--XyZ\r\nA: b\r\n",
       "multipart: the body ends before its closing boundary delimiter"},
      {"ends after one dash", kType, kPart + "--XyZ-",
       "multipart: the body ends before its closing boundary delimiter"},
      {"header line without a colon", kType, "--XyZ\r\nbroken\r\n\r\nv\r\n--XyZ--",
       "multipart: malformed header line in part 1"},
      {"header name with a blank", kType, kPart + "--XyZ\r\nA b: c\r\n\r\nv\r\n--XyZ--",
       "multipart: malformed header line in part 2"},
      {"empty header name", kType, "--XyZ\r\n: c\r\n\r\n\r\n--XyZ--",
       "multipart: malformed header line in part 1"},
      {"continuation with nothing before", kType, "--XyZ\r\n c\r\n\r\n\r\n--XyZ--",
       "multipart: malformed header line in part 1"},
      {"header block too large", kType, "--XyZ\r\nA: " + std::string(kMaxPartHeaderBytes, 'x'),
       "multipart: the header block of part 1 is larger than 16384 bytes"},
      {"urlencoded", "application/x-www-form-urlencoded", "a=1&b=%41", nullptr},
      {"urlencoded, bad escape", "application/x-www-form-urlencoded", "a=%4g1",
       "invalid URL escape \"%4g\""},
      {"urlencoded, escape cut at the end", "application/x-www-form-urlencoded", "a=%4",
       "invalid URL escape \"%4\""},
      {"urlencoded, semicolon", "application/x-www-form-urlencoded", "a=1;b=2",
       "invalid semicolon separator in query"},
      {"no form", "application/json", "--XyZ", nullptr},
      {"multipart of another kind", "multipart/mixed; boundary=XyZ", "junk", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The delimiter with its CRLF, "\r\n--XyZ", is 7 bytes long, so steps of 1 and 3 always split
    // it, and 7 does unless a piece happens to start on it.
    for (size_t step : {0, 1, 3, 7}) {
      SCOPED_TRACE("fed in pieces of " + std::to_string(step));
      Status st = Check(c.ctype, c.body, step);
      if (c.want) {
        // A failed ASSERT leaves the whole test, so error() is not read from a success and the
        // remaining cases do not run.
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, c.want);
      } else {
        // The streamed message is evaluated only when the expectation fails, that is, when there
        // is an error to read.
        EXPECT_TRUE(st) << st.error().message;
      }
    }
    // The one-go check agrees.
    EXPECT_EQ(CheckFormBody(c.ctype, c.body).ok(), c.want == nullptr);
  }
}

// A multipart body of any size is checked in a fixed amount of memory: the content is
// only scanned, never kept.
TEST(FormCheck, LargePartsAreScannedNotHeld) {
  auto check = FormCheck::For("multipart/form-data; boundary=b");
  ASSERT_TRUE(check);
  check->Feed("--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n");
  const std::string chunk(1 << 20, 'z');
  // 64 pieces of 1 MiB make 64 MiB of content in one part, far past the header limit, which must
  // not count content.
  for (int i = 0; i < 64; ++i) check->Feed(chunk);
  // The leading CRLF ends the line of z's. Without it "--b--" would sit mid-line, count as
  // content, and leave the body unclosed.
  check->Feed("\r\n--b--\r\n");
  EXPECT_TRUE(check->Finish());
}

TEST(FormCheck, Queries) {
  EXPECT_TRUE(CheckQuery("a=1&b=%20"));
  // The error quotes the percent sign and up to two characters after it, fewer when the query ends
  // first, as in the next check.
  EXPECT_EQ(CheckQuery("a=%zz").error().message, "invalid URL escape \"%zz\"");
  EXPECT_EQ(CheckQuery("a=%").error().message, "invalid URL escape \"%\"");
  EXPECT_EQ(CheckQuery("a;b").error().message, "invalid semicolon separator in query");
}

}  // namespace
}  // namespace platform::http
