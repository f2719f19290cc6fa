#include "platform/http/layers/gzip_decode.h"

#include <zlib.h>

#include "platform/http/body.h"

namespace platform::http::layers {

namespace {

bool IsGzip(const Exchange& ex) {
  return ex.req[bhttp::field::content_encoding].find("gzip") != std::string_view::npos;
}

// The body inflated in place; a 400 when it does not inflate. Binding reads no more than
// kMaxJsonBody of the decoded body.
std::optional<Response> Inflate(Exchange& ex) {
  auto plain = Gunzip(ex.req.body(), kMaxJsonBody);
  if (!plain) return EmptyReply(bhttp::status::bad_request);
  ex.req.body() = std::move(*plain);
  ex.body_size = ex.req.body().size();
  return std::nullopt;
}

class GzipGuard : public Guard {
 public:
  // A body read already (the usual case) is decoded at once.
  std::optional<Response> Before(Exchange& ex) override {
    if (!IsGzip(ex) || !ex.body_status) return std::nullopt;
    if (!*ex.body_status) return BodyRefusal(ex, ex.body_status->error());
    return Inflate(ex);
  }
  bool NeedsWait(const Exchange& ex) const override { return IsGzip(ex) && !ex.body_status; }
  asio::awaitable<std::optional<Response>> Wait(ExchangePtr ex) override {
    if (auto st = co_await ReadBody(*ex); !st) co_return BodyRefusal(*ex, st.error());
    co_return Inflate(*ex);
  }
};

}  // namespace

Layer GzipDecode() { return std::make_shared<GzipGuard>(); }

Result<std::string> Gunzip(const std::string& in, size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Err("gzip: init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END && out.size() < limit) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Err("gzip: invalid data");
    }
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return Err("gzip: unexpected EOF");
    }
  }
  inflateEnd(&zs);
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace platform::http::layers
