/*
 * Opens a server span for a request before the inner layers run and ends it once there is a reply.
 * Before and After share the span through the exchange, so After needs Before to have run on the
 * same one. The context given to the span also carries the baggage and supplies the ids for the
 * logger.
 */
#include "platform/http/layers/tracing.h"

#include <boost/beast/core/string.hpp>

#include "platform/trace/span.h"

namespace platform::http::layers {

namespace {

// A list field's lines as one value: its non-empty lines joined by ",", as HTTP reads them.
std::string ListField(const Request& req, std::string_view name) {
  std::string out;
  auto first = req.find(name);
  if (first == req.end()) return out;
  // A single line is returned unchanged, even when empty. Lines "a=1", "" and "b=2" give
  // "a=1,b=2".
  if (req.count(name) == 1) return out.assign((*first).value());
  for (auto f : req) {
    if (f.value().empty() || !boost::beast::iequals(f.name_string(), name)) continue;
    if (!out.empty()) out += ',';
    out += f.value();
  }
  return out;
}

class TracingGuard : public Guard {
 public:
  TracingGuard(std::shared_ptr<trace::Tracer> tracer, std::string route)
      : tracer_(std::move(tracer)), route_(std::move(route)) {}
  std::optional<Response> Before(Exchange& ex) override {
    ex.span.emplace(*tracer_, *ex.ctx, ex.req["traceparent"], ListField(ex.req, "tracestate"));
    ex.ctx->baggage = ListField(ex.req, "baggage");
    // Built after the span, which is handed the same context these ids are read from.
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
