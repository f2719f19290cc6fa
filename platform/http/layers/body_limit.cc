#include "platform/http/layers/body_limit.h"

#include "platform/http/body.h"

namespace platform::http::layers {

namespace {

class BodyLimitGuard : public Guard {
 public:
  explicit BodyLimitGuard(int64_t max_bytes) : max_bytes_(max_bytes) {}
  std::optional<Response> Before(Exchange& ex) override {
    if (max_bytes_ > 0 && DeclaredLength(ex.req) > max_bytes_) {
      ex.close_after = true;  // the body stays unread
      return EmptyReply(bhttp::status::payload_too_large);
    }
    ex.body_plan = PlanBody(ex.req, max_bytes_);
    return std::nullopt;
  }
  // A client waiting for "100 Continue" is asked for its body only when something inside
  // reads it, so a refusal from the headers alone reaches it at once.
  bool NeedsWait(const Exchange& ex) const override {
    return !ex.body_status && !ExpectsContinue(ex.req);
  }
  asio::awaitable<std::optional<Response>> Wait(ExchangePtr ex) override {
    auto st = co_await ReadBody(*ex);
    if (st) co_return std::nullopt;
    // The deadline passed (the time limit will answer), or the client has gone, while the
    // body was still on its way: no one waits for this answer, but the request was routed
    // and must still leave its record, so the inner layers run on what arrived (the
    // context is cancelled, so no backend call goes out).
    if (st.error().CodeIn(ErrorDomain::kHttpStatus) != 413 && ex->ctx->cancelled()) {
      ex->close_after = true;
      co_return std::nullopt;
    }
    co_return BodyRefusal(*ex, st.error());
  }

 private:
  int64_t max_bytes_;
};

}  // namespace

Layer BodyLimit(int64_t max_bytes) { return std::make_shared<BodyLimitGuard>(max_bytes); }

}  // namespace platform::http::layers
