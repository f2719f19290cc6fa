// The gRPC reply decoding, the header values and the dial targets, without sockets.

#include "platform/rpc/grpc_reply.h"

#include <gtest/gtest.h>

#include "platform/json/writer.h"
#include "platform/rpc/target.h"
#include "platform/rpc/utf8_fields.h"
#include "tnbase.pb.h"

namespace {

using namespace std::chrono_literals;
using platform::rpc::ReplyDecoder;
using Block = ReplyDecoder::Block;

// Puts the gRPC prefix, one flag byte and a four-byte big-endian length, in front of `m`, giving
// the bytes of one whole message on the wire.
std::string Frame(const std::string& m) {
  std::string out;
  platform::rpc::AppendFramePrefix(out, m.size());
  return out + m;
}

// The defaults describe a good reply that carries no message, so a case states only what differs.
// Naming `.headers` or `.trailers` replaces the whole list, which is why those cases repeat
// `:status` and `content-type`.
struct Reply {
  std::vector<std::pair<std::string, std::string>> headers = {{":status", "200"},
                                                              {"content-type", "application/grpc"}};
  std::vector<std::string> chunks;
  std::vector<std::pair<std::string, std::string>> trailers = {{"grpc-status", "0"}};
  uint32_t reset = 0;
};

// Plays a reply into a fresh decoder in the order of a stream: response headers, data, trailers,
// then the end. What the decoder makes of a bad part is judged only by what Finish returns.
std::pair<platform::Status, std::string> Decode(const Reply& r) {
  ReplyDecoder d;
  for (const auto& [k, v] : r.headers) d.OnHeader(Block::kResponse, k, v);
  for (const auto& c : r.chunks) d.OnData(c);
  for (const auto& [k, v] : r.trailers) d.OnHeader(Block::kTrailers, k, v);
  auto st = d.Finish(r.reset);
  return {st, d.message()};
}

TEST(GrpcReply, Decoding) {
  // The literal is split because a hex escape takes every hex digit that follows: "\x03abc" would
  // be read as one escape. The message is five bytes long.
  std::string msg =
      "\x0a\x03"
      "abc";
  // Ten bytes, five of prefix and five of message, and the cuts below rely on that. substr(0, 6)
  // leaves one message byte, hence "1 of 5"; substr(0, 3) ends inside the prefix, so no length is
  // known yet, hence "0 of 0". The oversized case is a bare prefix with length 0x00400001,
  // 4194305, one over the limit, so it fails before any message byte arrives.
  std::string frame = Frame(msg);
  struct Case {
    const char* name;
    Reply reply;
    int code;  // 0: success with `msg`
    // What follows "desc = " in the error text; not looked at when `code` is 0.
    std::string desc;
  } cases[] = {
      {"one message", {.chunks = {frame}}, 0, ""},
      {"split everywhere",
       {.chunks = {frame.substr(0, 2), frame.substr(2, 3), frame.substr(5)}},
       0,
       ""},
      {"empty message", {.chunks = {Frame("")}}, 0, ""},
      {"content-type with codec",
       {.headers = {{":status", "200"}, {"content-type", "application/grpc+proto"}},
        .chunks = {frame}},
       0,
       ""},
      {"error status",
       {.trailers = {{"grpc-status", "5"}, {"grpc-message", "not %E6%89%BE 100%"}}},
       5,
       "not 找 100%"},
      {"trailers only",
       {.headers = {{":status", "200"},
                    {"content-type", "application/grpc"},
                    {"grpc-status", "12"}},
        .trailers = {}},
       12,
       ""},
      {"status out of range", {.trailers = {{"grpc-status", "99"}}}, 2, ""},
      {"status not a number", {.trailers = {{"grpc-status", "x"}}}, 2, ""},
      {"HTTP 503",
       {.headers = {{":status", "503"}}, .chunks = {"<html>busy</html>"}, .trailers = {}},
       14,
       "unexpected HTTP status code received from server: 503"},
      {"HTTP 404",
       {.headers = {{":status", "404"}}, .trailers = {}},
       12,
       "unexpected HTTP status code received from server: 404"},
      {"HTTP 401",
       {.headers = {{":status", "401"}}, .trailers = {}},
       16,
       "unexpected HTTP status code received from server: 401"},
      {"HTTP 500",
       {.headers = {{":status", "500"}}, .trailers = {}},
       2,
       "unexpected HTTP status code received from server: 500"},
      {"wrong content-type",
       {.headers = {{":status", "200"}, {"content-type", "text/html"}}},
       2,
       "transport: received unexpected content-type \"text/html\""},
      {"no trailers",
       {.chunks = {frame}, .trailers = {}},
       13,
       "server closed the stream without sending trailers"},
      {"no message", {}, 13, "grpc: no reply message for a unary call"},
      {"truncated",
       {.chunks = {frame.substr(0, 6)}},
       13,
       "grpc: truncated reply message (1 of 5 bytes)"},
      {"prefix cut",
       {.chunks = {frame.substr(0, 3)}},
       13,
       "grpc: truncated reply message (0 of 0 bytes)"},
      {"two messages",
       {.chunks = {frame + frame}},
       13,
       "grpc: received more than one reply message for a unary call"},
      {"two messages, two chunks",
       {.chunks = {frame, frame}},
       13,
       "grpc: received more than one reply message for a unary call"},
      {"compressed",
       {.chunks = {"\x01" + frame.substr(1)}},
       13,
       "grpc: compressed flag set with identity or empty encoding"},
      {"oversized",
       {.chunks = {std::string("\x00\x00\x40\x00\x01", 5)}},
       8,
       "grpc: received message larger than max (4194305 vs. 4194304)"},
      {"reset: cancel",
       {.trailers = {}, .reset = 8},
       1,
       "stream terminated by RST_STREAM with error code: 8"},
      {"reset: refused",
       {.trailers = {}, .reset = 7},
       14,
       "stream terminated by RST_STREAM with error code: 7"},
      {"reset after complete trailers", {.chunks = {frame}, .reset = 8}, 0, ""},
      {"no headers at all",
       {.headers = {}, .trailers = {}},
       13,
       "server closed the stream without sending headers"},
      {"huge header block",
       {.headers = {{":status", "200"},
                    {"content-type", "application/grpc"},
                    {"x", std::string(17000, 'a')}},
        .chunks = {frame}},
       13,
       "header list of the reply exceeds 16384 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [st, message] = Decode(c.reply);
    if (c.code == 0) {
      ASSERT_TRUE(st) << st.error().message;
      // The empty message decodes to no bytes, not to `msg`, so for that case success is the whole
      // check.
      if (std::string(c.name) != "empty message") {
        EXPECT_EQ(message, msg);
      }
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().CodeIn(platform::ErrorDomain::kGrpcStatus), c.code);
    // The full text is compared, so a case with an empty `desc` expects the error to end in "desc
    // = ", trailing space included.
    EXPECT_EQ(st.error().message,
              "rpc error: code = " + platform::rpc::CodeName(c.code) + " desc = " + c.desc);
  }
}

TEST(GrpcReply, HeaderValues) {
  // A gRPC timeout has at most eight digits. Ten years are 315360000 seconds, nine digits, so
  // minutes are used: 87600 hours times 60. Thirty hours are 108000000 milliseconds, again nine
  // digits, so they go out in seconds.
  EXPECT_EQ(platform::rpc::GrpcTimeout(std::chrono::hours(24 * 365 * 10)), "5256000M");
  EXPECT_EQ(platform::rpc::GrpcTimeout(std::chrono::hours(30)), "108000S");
  // A percent sign without two hex digits after it, as in "%zz" or the cut-off "%4", stays as it
  // is and is no error.
  EXPECT_EQ(platform::rpc::PercentDecode("a%20b%zz%4"), "a b%zz%4");
}

// The timeout told to the backend never exceeds the time left: the finest unit that fits,
// rounded down.
TEST(GrpcReply, TimeoutNeverSaysMoreThanIsLeft) {
  // The rows sit on both sides of the eight-digit limit: 99999999ns still fits in nanoseconds,
  // while 100ms is 100000000ns and moves to microseconds. Time already past gives zero, not a
  // negative number.
  struct Case {
    std::chrono::nanoseconds left;
    const char* want;
  } cases[] = {
      {2000ms, "2000000u"},
      {1999999999ns, "1999999u"},
      {100ms, "100000u"},
      {99999999ns, "99999999n"},
      {1500ns, "1500n"},
      {1ns, "1n"},
      {0ns, "0n"},
      {-5ms, "0n"},
      {std::chrono::seconds(99999999) + 1ms, "99999999S"},
      {std::chrono::hours(30) - 1ns, "107999S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.count());
    EXPECT_EQ(platform::rpc::GrpcTimeout(c.left), c.want);
  }
}

TEST(GrpcReply, Targets) {
  struct Case {
    std::string target;
    // The bar keeps host and port apart even for "::1", whose own colons would blur a colon
    // separator.
    std::vector<std::string> hosts;  // host|port or unix path; empty: an error
    std::string error;
  } cases[] = {
      {"direct:///127.0.0.1:1,localhost:2", {"127.0.0.1|1", "localhost|2"}, ""},
      {"dns:///backend.local:8080", {"backend.local|8080"}, ""},
      {"dns://8.8.8.8/backend:80", {"backend|80"}, ""},
      {"ipv4:10.0.0.1:80,10.0.0.2:81", {"10.0.0.1|80", "10.0.0.2|81"}, ""},
      {"ipv6:[::1]:50051", {"::1|50051"}, ""},
      {"unix:/tmp/b.sock", {"/tmp/b.sock"}, ""},
      {"unix:///tmp/b.sock", {"/tmp/b.sock"}, ""},
      {"localhost:50051", {"localhost|50051"}, ""},
      {"xds:///svc", {}, "unsupported target scheme \"xds\" in xds:///svc"},
      {"passthrough:backend",
       {},
       "unsupported target scheme \"passthrough\" in passthrough:backend"},
      {"host:99999", {}, "invalid target host:99999: bad port in address host:99999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = platform::rpc::ParseTarget(c.target);
    if (c.hosts.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(t) << t.error().message;
    std::vector<std::string> got;
    for (const auto& a : t->addresses) {
      // A unix address is told by its non-empty path and has no host or port to show. Comparing
      // the vectors afterwards also fixes the order of the addresses.
      got.push_back(a.unix_path.empty() ? a.host + "|" + a.port : a.unix_path);
    }
    EXPECT_EQ(got, c.hosts);
  }
  // Kept out of the table, which looks only at `addresses`: this scheme is recognised by
  // `discovery` being set.
  EXPECT_TRUE(platform::rpc::ParseTarget("discov://127.0.0.1:2379/key")->discovery);
}

TEST(GrpcReply, Utf8Fields) {
  EXPECT_TRUE(platform::json::IsUtf8("深圳市 abc 𝄞"));
  // In order: a byte that UTF-8 never uses, an overlong slash, a surrogate, a three-byte sequence
  // cut after two, a stray continuation byte behind eight ASCII bytes, and a code point just above
  // U+10FFFF.
  for (std::string bad :
       {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe6\xb7", "abcdefgh\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(platform::json::IsUtf8(bad)) << bad;
  }
  tncol::BCActionReq req;
  req.set_userid("深圳");
  req.add_bids("a");
  EXPECT_TRUE(platform::rpc::StringFieldsAreUtf8(req));
  // One bad element in a repeated field is enough to turn the answer, though the other element and
  // the single field remain valid.
  req.add_bids("\xff");
  EXPECT_FALSE(platform::rpc::StringFieldsAreUtf8(req));
}

}  // namespace
