// The body's way in: its size check and read, then its gzip decoding.

#include <limits>

#include "platform/http/layers/body_limit.h"
#include "platform/http/layers/gzip_decode.h"
#include "platform/http/request_parser.h"
#include "tests/fixtures/gzip.h"
#include "tests/platform/layers/layer_fixture.h"

namespace platform::http::layers {
namespace {

TEST_F(LayerTest, BodyLimitChecksTheDeclaredLengthThenWhatIsRead) {
  constexpr uint64_t kNotRead = 0;
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    int64_t max_bytes;
    const char* declared;  // Content-Length, or none
    int read_error;        // the code of the read's error; 0: the whole body arrived
    bool cancelled;        // the time limit has answered, or the client has gone
    int want_status;       // 200: the inner layers ran
    uint64_t want_read_limit;
    bool expect = false;  // the client waits for "100 Continue"
  };
  const Case cases[] = {
      {"declared too long", 100, "101", 0, false, 413, kNotRead},
      {"declared at the limit", 100, "100", 0, false, 200, 100},
      {"no length declared", 100, nullptr, 0, false, 200, 100},
      {"read past the limit", 100, nullptr, 413, false, 413, 100},
      {"read failed", 100, "50", 400, false, 400, 100},
      {"no limit set", 0, "99999999", 0, false, 200, kNone},
      {"a limit above what is held", int64_t{1} << 40, nullptr, 0, false, 200, int64_t{1} << 40},
      {"cut short, answered already", 100, "50", 400, true, 200, 100},
      {"past the limit, answered already", 100, nullptr, 413, true, 413, 100},
      // Whoever needs the body reads it, after asking for it.
      {"waiting for 100 Continue", 100, "50", 0, false, 200, kNotRead, true},
      {"waiting, declared too long", 100, "101", 0, false, 413, kNotRead, true},
  };
  Layer layer;
  std::string seen;
  Handler next = [this, &seen](ExchangePtr ex) -> asio::awaitable<Response> {
    ++calls_;
    seen = ex->req.body();
    co_return EmptyReply(bhttp::status::ok);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_ = 0;
    seen.clear();
    layer = BodyLimit(c.max_bytes);
    auto ex = NewExchange();
    if (c.declared) ex->req.set(bhttp::field::content_length, c.declared);
    if (c.expect) ex->req.set(bhttp::field::expect, "100-continue");
    if (c.cancelled) ex->ctx->Cancel();
    uint64_t read_limit = kNotRead;
    Exchange* raw = ex.get();
    ex->read_body = [raw, &c, &read_limit](const BodyPlan& plan) -> asio::awaitable<Status> {
      read_limit = plan.limit;
      raw->req.body() = "part";
      if (c.read_error != 0) co_return HttpError(c.read_error, "read");
      raw->body_read = true;
      co_return Status();
    };
    auto out = Run(layer, ex, next);
    EXPECT_EQ(out.status(), c.want_status);
    EXPECT_EQ(read_limit, c.want_read_limit);
    EXPECT_EQ(calls_, c.want_status == 200 ? 1 : 0);
    if (calls_ == 1 && read_limit != kNotRead) {
      EXPECT_EQ(seen, "part");
    }
    // A body left unread (but for one not asked for yet), or read in part, leaves the
    // connection unfit for another request.
    EXPECT_EQ(ex->close_after,
              (c.want_read_limit == kNotRead && c.want_status != 200) || c.read_error != 0);
  }
}

TEST_F(LayerTest, GzipDecodeInflatesGzipBodiesOnly) {
  const std::string json = R"({"id":"1"})";
  const std::string packed = testkit::Gzip(json);
  ASSERT_FALSE(packed.empty());
  struct Case {
    const char* name;
    const char* encoding;  // Content-Encoding, or none
    std::string body;
    int want_status;  // 200: the inner layers ran
    std::string want_seen;
  };
  const Case cases[] = {
      {"gzip", "gzip", packed, 200, json},
      {"gzip among others", "identity, gzip", packed, 200, json},
      {"plain", nullptr, json, 200, json},
      {"another encoding, left alone", "identity", packed, 200, packed},
      {"not gzip", "gzip", json, 400, ""},
      {"cut short", "gzip", packed.substr(0, packed.size() - 4), 400, ""},
      {"empty", "gzip", "", 400, ""},
  };
  Layer layer = GzipDecode();
  std::string seen;
  Handler next = [this, &seen](ExchangePtr ex) -> asio::awaitable<Response> {
    ++calls_;
    seen = ex->req.body();
    co_return EmptyReply(bhttp::status::ok);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_ = 0;
    seen.clear();
    auto ex = NewExchange();
    if (c.encoding) ex->req.set(bhttp::field::content_encoding, c.encoding);
    ex->req.body() = c.body;
    auto out = Run(layer, ex, next);
    EXPECT_EQ(out.status(), c.want_status);
    EXPECT_EQ(calls_, c.want_status == 200 ? 1 : 0);
    EXPECT_EQ(seen, c.want_seen);
  }
}

// A gzip form is checked over all it decodes to, although only what binding reads of it is
// kept: a well-formed one larger than that is no fault.
TEST_F(LayerTest, GzipFormsAreCheckedWhole) {
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n";
  const std::string big = std::string(kMaxJsonBody + 1000, 'z');
  struct Case {
    const char* name;
    std::string form;
    bool ok;
  };
  const Case cases[] = {
      {"closed past what is kept", part + big + "\r\n--b--\r\n", true},
      {"never closed", part + big, false},
  };
  Layer layer = GzipDecode();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = NewExchange();
    ex->req.set(bhttp::field::content_encoding, "gzip");
    ex->req.set(bhttp::field::content_type, "multipart/form-data; boundary=b");
    ex->req.body() = testkit::Gzip(c.form);
    auto out = Run(layer, ex, Answer(bhttp::status::ok));
    EXPECT_EQ(out.status(), 200);
    EXPECT_EQ(ex->req.body().size(), kMaxJsonBody);
    ASSERT_TRUE(ex->form);
    EXPECT_EQ(ex->form->ok(), c.ok);
  }
}

}  // namespace
}  // namespace platform::http::layers
