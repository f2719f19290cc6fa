/*
 * Creates and parses trace ids, takes the sampling decision, times spans and queues the finished
 * ones. The ServerSpan constructor fills the request's Context, and ClientSpan::Start reads it, so
 * the server span has to come first. Both End methods move their span into Tracer::Record, and
 * Take hands the queue out in batches on another thread. One mutex guards the queue and the two
 * wake-up fields; the drop counter is atomic.
 */
#include "platform/trace/span.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "platform/base/host_port.h"

namespace platform::trace {
namespace {

constexpr char kHex[] = "0123456789abcdef";

using Steady = std::chrono::steady_clock;

// Zero is drawn again because an all-zero id is invalid in trace context, and ParseTraceParent
// refuses it. Each thread has its own generator, so no lock is needed.
uint64_t RandomNonZero() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t v;
  do {
    v = rng();
  } while (v == 0);
  return v;
}

// Writes exactly 16 digits with leading zeros and no terminator: 255 becomes 00000000000000ff.
void WriteHex(char* out, uint64_t v) {
  for (int i = 15; i >= 0; --i, v >>= 4) out[i] = kHex[v & 0xF];
}

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool AllZero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

// Does not check its digits: callers pass lower-case hex. Beyond 16 digits the upper ones are
// shifted out.
uint64_t ParseHex64(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) v = (v << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return v;
}

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t Micros(Steady::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

std::string NewTraceId() {
  char id[32];
  WriteHex(id, RandomNonZero());
  WriteHex(id + 16, RandomNonZero());
  return std::string(id, sizeof id);
}

std::string NewSpanId() {
  char id[16];
  WriteHex(id, RandomNonZero());
  return std::string(id, sizeof id);
}

std::optional<TraceParent> ParseTraceParent(std::string_view h) {
  // Version 00 is exactly 55 characters; a later version may append fields after a "-".
  if (h.size() < 55 || (h.size() > 55 && h[55] != '-')) return std::nullopt;
  // The length check above keeps these offsets in range: 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55, with
  // dashes at 2, 35 and 52.
  if (h[2] != '-' || h[35] != '-' || h[52] != '-') return std::nullopt;
  std::string_view version = h.substr(0, 2), trace = h.substr(3, 32), parent = h.substr(36, 16),
                   flags = h.substr(53, 2);
  if (!IsLowerHex(version) || version == "ff" || (version == "00" && h.size() != 55)) {
    return std::nullopt;
  }
  if (!IsLowerHex(trace) || !IsLowerHex(parent) || !IsLowerHex(flags)) return std::nullopt;
  if (AllZero(trace) || AllZero(parent)) return std::nullopt;
  // Only the lowest flag bit means sampled, so "03" counts as sampled and "02" does not.
  return TraceParent{std::string(trace), std::string(parent), (ParseHex64(flags) & 1) != 0};
}

std::string FormatTraceParent(std::string_view trace_id, std::string_view span_id, bool sampled) {
  std::string out;
  out.reserve(55);
  out += "00-";
  out += trace_id;
  out += '-';
  out += span_id;
  out += sampled ? "-01" : "-00";
  return out;
}

std::pair<std::string, int> SplitHostPort(std::string_view addr) {
  auto hp = HostPort::Parse(addr, {.port_zero = true});
  if (!hp) return {std::string(addr), 0};  // a bare IPv6 address, or not an address at all
  return {std::move(hp->host), hp->port};
}

Tracer::Tracer(double ratio, bool recording, size_t capacity)
    : ratio_(std::isnan(ratio) ? 0.0 : std::clamp(ratio, 0.0, 1.0)),
      recording_(recording),
      capacity_(capacity) {}

bool Tracer::Sample(std::string_view trace_id) const {
  if (ratio_ >= 1.0) return true;
  if (ratio_ <= 0.0) return false;
  // The low 64 bits of a random id are uniform: below ratio * 2^64 means sampled.
  uint64_t low = ParseHex64(trace_id.substr(trace_id.size() > 16 ? trace_id.size() - 16 : 0));
  // A ratio of 0.25 gives 2^62, so a quarter of the ids pass. Ratio 1 has to return earlier: the
  // largest ids round up to 2^64 as a double and would fail this test.
  return static_cast<double>(low) < std::ldexp(ratio_, 64);
}

void Tracer::Record(Span span) {
  std::lock_guard lk(mu_);
  if (queue_.size() >= capacity_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  queue_.push_back(std::move(span));
  // Only the push that reaches the batch size notifies, not each one after it. With no Take
  // waiting `wake_at_` is 0, which the size after a push never equals.
  if (queue_.size() == wake_at_) cv_.notify_one();
}

std::vector<Span> Tracer::Take(size_t batch, std::chrono::steady_clock::time_point until) {
  std::unique_lock lk(mu_);
  // Set under the lock that Record takes, so no push can slip in before the wait. If enough spans
  // are queued already, the wait returns at once.
  wake_at_ = batch;
  cv_.wait_until(lk, until, [&] { return queue_.size() >= batch || woken_; });
  wake_at_ = 0;
  // A Wake that came before this Take still ends its wait; clearing the flag here makes it count
  // once.
  woken_ = false;
  size_t n = std::min(batch, queue_.size());
  std::vector<Span> out;
  // Taking everything is a swap, without moving spans one by one. Otherwise the oldest `n` leave
  // and the rest shift down: 600 queued with a batch of 512 leaves 88.
  if (n == queue_.size()) {
    out.swap(queue_);
  } else {
    out.assign(std::make_move_iterator(queue_.begin()),
               std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

void Tracer::Wake() {
  {
    std::lock_guard lk(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

size_t Tracer::queued() {
  std::lock_guard lk(mu_);
  return queue_.size();
}

ServerSpan::ServerSpan(Tracer& tracer, Context& ctx, std::string_view traceparent,
                       std::string_view tracestate)
    : tracer_(nullptr) {
  bool sampled;
  if (auto parent = ParseTraceParent(traceparent)) {
    ctx.trace_id = std::move(parent->trace_id);
    span_.parent_id = std::move(parent->parent_id);
    sampled = parent->sampled;
    ctx.tracestate.assign(tracestate);
  } else {
    ctx.trace_id = NewTraceId();
    sampled = tracer.Sample(ctx.trace_id);
  }
  ctx.span_id = NewSpanId();
  ctx.sampled = sampled;
  // The context's ids and flag are set before this return, so backend calls still carry a
  // traceparent when nothing is recorded.
  if (!sampled || !tracer.recording()) return;
  tracer_ = &tracer;
  ctx.tracer = &tracer;
  span_.trace_id = ctx.trace_id;
  span_.id = ctx.span_id;
  span_.kind = Kind::kServer;
  span_.start_us = NowMicros();
  // The start time comes from the wall clock but the duration from the steady one, so a clock
  // adjustment cannot distort it.
  begin_ = Steady::now();
}

void ServerSpan::End(std::string_view route, std::string_view method, int status,
                     std::string_view peer) {
  if (!tracer_) return;
  span_.duration_us = Micros(Steady::now() - begin_);
  span_.name = route;
  auto [ip, port] = SplitHostPort(peer);
  span_.peer_ip = std::move(ip);
  span_.peer_port = port;
  // Client errors do not mark the span: 404 leaves it clear, 503 sets it.
  span_.error = status >= 500;
  span_.tags.reserve(3);
  span_.tags.emplace_back("http.method", method);
  span_.tags.emplace_back("http.route", route);
  span_.tags.emplace_back("http.status_code", std::to_string(status));
  tracer_->Record(std::move(span_));
  tracer_ = nullptr;
}

ClientSpan ClientSpan::Start(const Context* ctx, std::string_view method,
                             std::string_view call_name) {
  ClientSpan s;
  if (!ctx || ctx->trace_id.empty()) return s;
  std::string id = NewSpanId();
  s.traceparent_ = FormatTraceParent(ctx->trace_id, id, ctx->sampled);
  // The traceparent is already filled in, so an unrecorded call still passes the trace on; End
  // then does nothing.
  if (!ctx->tracer) return s;
  s.tracer_ = ctx->tracer;
  s.span_.trace_id = ctx->trace_id;
  s.span_.id = std::move(id);
  s.span_.parent_id = ctx->span_id;
  s.span_.name = method;
  s.span_.kind = Kind::kClient;
  s.span_.start_us = NowMicros();
  s.span_.tags.reserve(3);
  s.span_.tags.emplace_back("rpc.system", "grpc");
  s.span_.tags.emplace_back("rpc.call", call_name);
  s.begin_ = Steady::now();
  return s;
}

void ClientSpan::End(int grpc_code) {
  if (!tracer_) return;
  span_.duration_us = Micros(Steady::now() - begin_);
  span_.error = grpc_code != 0;
  // A negative code sets the error flag but adds no status tag.
  if (grpc_code >= 0) span_.tags.emplace_back("rpc.grpc.status_code", std::to_string(grpc_code));
  tracer_->Record(std::move(span_));
  // A second End on this object does nothing, but a copy made before has its own pointer and would
  // record the span again.
  tracer_ = nullptr;
}

}  // namespace platform::trace
