// The trace a request carries through the layers inside, and its server span.

#include "platform/http/layers/tracing.h"

#include "platform/trace/span.h"
#include "tests/platform/layers/layer_fixture.h"

namespace platform::http::layers {
namespace {

// Runs the tracing layer over a request with a traceparent header and over one without. The inner
// handlers copy the ids out of the logger while they run, and the tests compare these with the
// exchange's context and with what the tracer has queued.
constexpr char kTraceId[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kParentId[] = "00f067aa0ba902b7";

TEST_F(LayerTest, TracingJoinsTheIncomingTraceAndRecordsTheSpan) {
  // A ratio of 0.0 samples nothing by itself, so the span below can only come from the incoming
  // flag.
  auto tracer = std::make_shared<trace::Tracer>(0.0, true);
  Layer layer = Tracing(tracer, "/katn/base/test");
  auto ex = NewExchange();
  // The parts are version, trace id, parent span id and flags; 01 says the caller sampled the
  // trace.
  ex->req.set("traceparent", std::string("00-") + kTraceId + "-" + kParentId + "-01");
  std::string logger_trace, logger_span;
  Handler next = [&](ExchangePtr ex) -> asio::awaitable<Response> {
    logger_trace = ex->logger.trace();
    logger_span = ex->logger.span();
    co_return EmptyReply(bhttp::status::service_unavailable);
  };
  EXPECT_EQ(Run(layer, ex, next).status(), 503);
  // The logic's log lines carry the trace, under a span of this service's own.
  EXPECT_EQ(logger_trace, kTraceId);
  EXPECT_EQ(logger_span, ex->ctx->span_id);
  EXPECT_EQ(logger_span.size(), 16u);
  EXPECT_NE(logger_span, kParentId);
  EXPECT_TRUE(ex->ctx->sampled);  // the incoming flag wins over the ratio

  auto spans = tracer->Take(10, std::chrono::steady_clock::now());
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].trace_id, kTraceId);
  EXPECT_EQ(spans[0].parent_id, kParentId);
  EXPECT_EQ(spans[0].id, logger_span);
  EXPECT_EQ(spans[0].name, "/katn/base/test");
  EXPECT_TRUE(spans[0].error);
  EXPECT_EQ(spans[0].peer_ip, "127.0.0.1");
}

TEST_F(LayerTest, TracingStartsATraceWhenNoneCame) {
  auto tracer = std::make_shared<trace::Tracer>(0.0, true);  // nothing sampled
  Layer layer = Tracing(tracer, "/katn/base/test");
  auto ex = NewExchange();
  std::string logger_trace;
  Handler next = [&](ExchangePtr ex) -> asio::awaitable<Response> {
    logger_trace = ex->logger.trace();
    co_return EmptyReply(bhttp::status::ok);
  };
  EXPECT_EQ(Run(layer, ex, next).status(), 200);
  EXPECT_EQ(logger_trace.size(), 32u);
  EXPECT_EQ(logger_trace, ex->ctx->trace_id);
  EXPECT_FALSE(ex->ctx->sampled);
  // An unsampled trace still gives the log lines their id but queues no span.
  EXPECT_EQ(tracer->queued(), 0u);
}

}  // namespace
}  // namespace platform::http::layers
