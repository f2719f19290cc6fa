/*
 * Records request and call durations, result codes and request-log document counts in Prometheus
 * families, and renders them as text. Registry owns the families; a Series is tied to one label
 * value and remembers the metrics it has found, so the first Observe goes through the family and
 * later ones follow a stored pointer. Those pointers lead into the registry, which must therefore
 * outlive each Series that still records.
 */
#include "platform/metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "platform/json/writer.h"

namespace platform::metrics {

struct Registry::Families {
  // Must stay the first member: the references below are initialised from it in declaration order,
  // and they refer to families that it owns.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Histogram>& http_duration =
      prometheus::BuildHistogram()
          .Name("http_server_requests_duration_ms")
          .Help("http server requests duration(ms).")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& http_code =
      prometheus::BuildCounter()
          .Name("http_server_requests_code_total")
          .Help("http server requests error count.")
          .Register(*registry);
  prometheus::Family<prometheus::Histogram>& rpc_duration =
      prometheus::BuildHistogram()
          .Name("rpc_client_requests_duration_ms")
          .Help("rpc client requests duration(ms).")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& rpc_code = prometheus::BuildCounter()
                                                          .Name("rpc_client_requests_code_total")
                                                          .Help("rpc client requests code count.")
                                                          .Register(*registry);
  prometheus::Family<prometheus::Counter>& dropped = prometheus::BuildCounter()
                                                         .Name("request_log_dropped_docs_total")
                                                         .Help("request-log documents dropped.")
                                                         .Register(*registry);
  prometheus::Family<prometheus::Counter>& refused = prometheus::BuildCounter()
                                                         .Name("request_log_refused_docs_total")
                                                         .Help("request-log documents refused.")
                                                         .Register(*registry);
};

namespace {

// Upper bounds in milliseconds, inclusive and ascending: 80 ms is first counted under 100, and
// anything above 1000 falls in the implicit +Inf bucket.
const prometheus::Histogram::BucketBoundaries kHttpBuckets = {5,   10,  25,  50,  100,
                                                              250, 500, 750, 1000};
const prometheus::Histogram::BucketBoundaries kRpcBuckets = {5, 10, 25, 50, 100, 250, 500, 1000};

// Counters kept at hand: every HTTP status, every gRPC code.
constexpr size_t kHttpCodes = 600;
constexpr size_t kRpcCodes = 17;

}  // namespace

Registry::Registry() : f_(std::make_unique<Families>()) {}
// Defined here because destroying the unique_ptr needs the complete Families type, which the
// header only declares.
Registry::~Registry() = default;

// Adds the number of documents, not one per batch: losing a batch of 50 raises the counter by 50.
void Registry::CountDroppedLogBatch(const std::string& collection, size_t docs) {
  f_->dropped.Add({{"collection", collection}}).Increment(static_cast<double>(docs));
}

void Registry::CountRefusedLogDocs(const std::string& collection, size_t docs) {
  f_->refused.Add({{"collection", collection}}).Increment(static_cast<double>(docs));
}

std::string Registry::Serialize() const {
  return prometheus::TextSerializer().Serialize(f_->registry->Collect());
}

// The label is repaired once here, so Observe can use it as it is. codes_ gets its final size, 600
// or 17 empty slots, since a vector of atomics cannot grow later.
Series::Series(Registry* registry, Of of, const std::string& label)
    : registry_(registry),
      of_(of),
      label_(json::RepairUtf8(label)),
      codes_(of == Of::kHttpPath ? kHttpCodes : kRpcCodes) {}

void Series::Observe(int code, double ms) const {
  if (!registry_) return;
  auto& f = *registry_->f_;
  bool http = of_ == Of::kHttpPath;
  const char* name = http ? "path" : "method";
  // Two threads may both find a series first; the family hands both the same one.
  auto* d = duration_.load(std::memory_order_acquire);
  if (!d) {
    d = &(http ? f.http_duration : f.rpc_duration)
             .Add({{name, label_}}, http ? kHttpBuckets : kRpcBuckets);
    duration_.store(d, std::memory_order_release);
  }
  d->Observe(ms);
  auto& family = http ? f.http_code : f.rpc_code;
  auto find = [&] { return &family.Add({{name, label_}, {"code", std::to_string(code)}}); };
  // Codes outside the table are still counted, but looked up each time: an HTTP code of 600 takes
  // this path, and so does a negative one, which must not reach the index below.
  if (code < 0 || static_cast<size_t>(code) >= codes_.size()) return find()->Increment();
  auto* c = codes_[code].load(std::memory_order_acquire);
  if (!c) {
    c = find();
    // The release store pairs with the acquire load above, so a thread that sees the pointer also
    // sees the finished counter. Threads racing here store the same pointer, so no lock is needed.
    codes_[code].store(c, std::memory_order_release);
  }
  c->Increment();
}

}  // namespace platform::metrics
