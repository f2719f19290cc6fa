#include "platform/http/layers/body_limit.h"

#include "platform/http/body.h"

namespace platform::http::layers {

Layer BodyLimit(int64_t max_bytes) {
  return [max_bytes](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    if (max_bytes > 0 && DeclaredLength(ex->req) > max_bytes) {
      ex->close_after = true;  // the body stays unread
      co_return EmptyReply(bhttp::status::payload_too_large);
    }
    ex->body_plan = PlanBody(ex->req, max_bytes);
    // A client waiting for "100 Continue" is asked for its body only when something
    // inside reads it, so a refusal from the headers alone reaches it at once.
    if (ExpectsContinue(ex->req)) co_return co_await next(ex);
    if (auto st = co_await ReadBody(*ex); !st) {
      // The time limit has answered, or the client has gone, while the body was still on
      // its way: no one waits for this answer, but the request was routed and must still
      // leave its record, so the inner layers run on what arrived (the context is
      // cancelled, so no backend call goes out).
      if (st.error().code != 413 && ex->ctx->cancelled()) {
        ex->close_after = true;
        co_return co_await next(ex);
      }
      co_return BodyRefusal(*ex, st.error());
    }
    co_return co_await next(ex);
  };
}

}  // namespace platform::http::layers
