#include "platform/http/layers/gzip_decode.h"

#include <zlib.h>

#include "platform/http/body.h"
#include "platform/http/form.h"

namespace platform::http::layers {

namespace {

bool IsGzip(const Exchange& ex) {
  return ex.req[bhttp::field::content_encoding].find("gzip") != std::string_view::npos;
}

// The body inflated in place; a 400 when it does not inflate. Binding reads no more than
// kMaxJsonBody of the decoded body; a form is checked over all of it (up to the bound of a
// body held whole) as it is decoded.
std::optional<Response> Inflate(Exchange& ex) {
  auto check = FormCheck::For(ex.req[bhttp::field::content_type]);
  std::function<void(std::string_view)> tap;
  if (check) tap = [&check](std::string_view bytes) { check->Feed(bytes); };
  auto plain = Gunzip(ex.req.body(), kMaxJsonBody, tap, kMaxBodyBytes);
  if (!plain) {
    return EmptyReply(plain.error().CodeIn(ErrorDomain::kHttpStatus) == 413
                          ? bhttp::status::payload_too_large
                          : bhttp::status::bad_request);
  }
  if (check) ex.form = check->Finish();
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
  return Gunzip(in, limit, nullptr, 0);
}

Result<std::string> Gunzip(const std::string& in, size_t limit,
                           const std::function<void(std::string_view)>& tap, size_t tap_limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Err("gzip: init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  size_t total = 0;
  // Without a tap nothing past `limit` is wanted; with one, all of it up to `tap_limit`.
  auto wanted = [&] { return tap ? total <= tap_limit : out.size() < limit; };
  while (rc != Z_STREAM_END && wanted()) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Err("gzip: invalid data");
    }
    size_t n = sizeof buf - zs.avail_out;
    total += n;
    if (out.size() < limit) out.append(buf, std::min(n, limit - out.size()));
    if (tap) tap(std::string_view(buf, n));
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return Err("gzip: unexpected EOF");
    }
  }
  inflateEnd(&zs);
  if (tap && total > tap_limit) return HttpError(413, "gzip: decodes to more than the bound");
  return out;
}

}  // namespace platform::http::layers
