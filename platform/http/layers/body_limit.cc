#include "platform/http/layers/body_limit.h"

#include <algorithm>

#include "platform/http/request_parser.h"

namespace platform::http::layers {

Layer BodyLimit(int64_t max_bytes) {
  uint64_t limit = max_bytes > 0
                       ? std::min<uint64_t>(static_cast<uint64_t>(max_bytes), kMaxBodyBytes)
                       : kMaxBodyBytes;
  return [max_bytes, limit](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    if (max_bytes > 0 && DeclaredLength(ex->req) > max_bytes) {
      ex->close_after = true;  // the body stays unread
      co_return EmptyReply(bhttp::status::payload_too_large);
    }
    if (auto st = co_await ex->read_body(limit); !st) {
      ex->close_after = true;
      // The time limit has answered, or the client has gone, while the body was still on
      // its way: no one waits for this answer, but the request was routed and must still
      // leave its record, so the inner layers run on what arrived (the context is
      // cancelled, so no backend call goes out).
      if (st.error().code != 413 && ex->ctx->cancelled()) co_return co_await next(ex);
      co_return EmptyReply(st.error().code == 413 ? bhttp::status::payload_too_large
                                                  : bhttp::status::bad_request);
    }
    co_return co_await next(ex);
  };
}

}  // namespace platform::http::layers
