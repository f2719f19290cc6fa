#include "platform/http/layers/tracing.h"

#include "platform/trace/span.h"

namespace platform::http::layers {

namespace {

class TracingGuard : public Guard {
 public:
  TracingGuard(std::shared_ptr<trace::Tracer> tracer, std::string route)
      : tracer_(std::move(tracer)), route_(std::move(route)) {}
  std::optional<Response> Before(Exchange& ex) override {
    ex.span.emplace(*tracer_, *ex.ctx, ex.req["traceparent"]);
    ex.logger = log::Logger(ex.ctx->trace_id, ex.ctx->span_id);
    return std::nullopt;
  }
  void After(Exchange& ex, Response& res) override {
    ex.span->End(route_, ex.req.method_string(), static_cast<int>(res.result_int()), ex.peer);
  }

 private:
  std::shared_ptr<trace::Tracer> tracer_;
  std::string route_;
};

}  // namespace

Layer Tracing(std::shared_ptr<trace::Tracer> tracer, std::string route) {
  return std::make_shared<TracingGuard>(std::move(tracer), std::move(route));
}

}  // namespace platform::http::layers
