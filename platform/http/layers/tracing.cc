#include "platform/http/layers/tracing.h"

#include "platform/trace/span.h"

namespace platform::http::layers {

Layer Tracing(std::shared_ptr<trace::Tracer> tracer, std::string route) {
  return [tracer, route](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    trace::ServerSpan span(*tracer, *ex->ctx, ex->req["traceparent"]);
    ex->logger = log::Logger(ex->ctx->trace_id, ex->ctx->span_id);
    Response res = co_await next(ex);
    span.End(route, ex->req.method_string(), static_cast<int>(res.result_int()), ex->peer);
    co_return res;
  };
}

}  // namespace platform::http::layers
