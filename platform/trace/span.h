#pragma once

// Spans: W3C trace context ids, the sampling decision, finished span records and the
// bounded queue that hands them to the exporter's thread.
//
// A trace is sampled once, where it enters the service: an incoming traceparent's
// sampled flag is followed, otherwise the trace id decides against the ratio. The
// decision travels on the request's Context (`sampled`, and `tracer` when spans are
// recorded) to the backend call, whose span and traceparent carry it on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"

namespace platform::trace {

enum class Kind { kServer, kClient };

// One finished span. Ids are lower-case hex: 32 digits for the trace, 16 for spans.
struct Span {
  std::string trace_id;
  std::string id;
  std::string parent_id;  // empty for the root of a trace
  std::string name;
  Kind kind = Kind::kServer;
  int64_t start_us = 0;  // since the Unix epoch
  int64_t duration_us = 0;
  std::string peer_ip;  // the other side, when known
  int peer_port = 0;
  bool error = false;
  // Keys are string literals (they live as long as the program): no copy per span.
  std::vector<std::pair<std::string_view, std::string>> tags;
};

std::string NewTraceId();
std::string NewSpanId();

// A parsed W3C traceparent ("00-<32 hex>-<16 hex>-<2 hex>").
struct TraceParent {
  std::string trace_id;
  std::string parent_id;
  bool sampled = false;
};
// Nothing for a header that is not a valid traceparent (wrong form, all-zero ids).
std::optional<TraceParent> ParseTraceParent(std::string_view header);
std::string FormatTraceParent(std::string_view trace_id, std::string_view span_id, bool sampled);

// The sampling ratio and, when spans are exported, the queue of finished ones.
class Tracer {
 public:
  static constexpr size_t kQueueCapacity = 4096;

  // `ratio` is clamped to [0, 1]; `recording` says whether spans are kept for export.
  Tracer(double ratio, bool recording, size_t capacity = kQueueCapacity);

  // The decision for a trace that starts here: deterministic in the trace id, so that
  // every part of the trace that decides by ratio decides alike.
  bool Sample(std::string_view trace_id) const;
  bool recording() const { return recording_; }

  // Queues a finished span; when the queue is full the span is dropped and counted.
  // Never blocks beyond a short lock.
  void Record(Span span);

  // Exporter side: waits until `batch` spans are queued, `until` passes or Wake is
  // called, then takes at most `batch` spans.
  std::vector<Span> Take(size_t batch, std::chrono::steady_clock::time_point until);
  void Wake();
  // Spans dropped since the last call.
  uint64_t TakeDropped() { return dropped_.exchange(0); }
  size_t queued();

 private:
  const double ratio_;
  const bool recording_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Span> queue_;
  size_t wake_at_ = 0;  // the size that wakes a waiting Take
  bool woken_ = false;
  std::atomic<uint64_t> dropped_{0};
};

// The server span of one routed request. Start reads the incoming traceparent, takes the
// sampling decision and fills the context's trace fields; End records the span when the
// trace is sampled and recorded. The incoming tracestate belongs to the incoming trace: it
// is kept only when that trace is joined.
class ServerSpan {
 public:
  ServerSpan(Tracer& tracer, Context& ctx, std::string_view traceparent,
             std::string_view tracestate = {});
  void End(std::string_view route, std::string_view method, int status, std::string_view peer);

 private:
  Tracer* tracer_;  // null when nothing is recorded
  Span span_;
  std::chrono::steady_clock::time_point begin_;
};

// The client span of one backend call: the hook for the RPC client, three calls.
//
//   auto span = trace::ClientSpan::Start(ctx.get(), method, call_name);  // the call starts
//   if (!span.traceparent().empty()) metadata "traceparent" = span.traceparent();
//   span.End(grpc_status_code);                                           // it completes
//
// The span is a child of the request's server span, named after the method, with the
// call name and the status code as tags; its own id goes to the backend in traceparent,
// with the trace's sampled flag. Copyable, so a completion callback can hold it; End is
// called once, on any thread.
class ClientSpan {
 public:
  ClientSpan() = default;
  // `ctx` may be null (no trace: no span, no traceparent).
  static ClientSpan Start(const Context* ctx, std::string_view method, std::string_view call_name);
  // The W3C traceparent for the call's metadata; empty when the call belongs to no trace.
  const std::string& traceparent() const { return traceparent_; }
  // Ends the span with the call's gRPC status code; a negative code means the call never
  // left (the breaker refused it).
  void End(int grpc_code);

 private:
  Tracer* tracer_ = nullptr;  // null when nothing is recorded
  std::string traceparent_;
  Span span_;
  std::chrono::steady_clock::time_point begin_;
};

// Splits "host:port" (or "[v6]:port") into its parts; port 0 when there is none.
std::pair<std::string, int> SplitHostPort(std::string_view addr);

}  // namespace platform::trace
