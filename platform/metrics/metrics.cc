#include "platform/metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <atomic>

namespace platform::metrics {
namespace {

std::atomic<bool> enabled{false};

struct Families {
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

Families& F() {
  static Families* f = new Families();
  return *f;
}

const prometheus::Histogram::BucketBoundaries kHttpBuckets = {5,   10,  25,  50,  100,
                                                              250, 500, 750, 1000};
const prometheus::Histogram::BucketBoundaries kRpcBuckets = {5, 10, 25, 50, 100, 250, 500, 1000};

}  // namespace

void Enable() {
  F();
  enabled = true;
}
bool Enabled() { return enabled.load(std::memory_order_relaxed); }

void ObserveHttp(const std::string& path, int code, double ms) {
  if (!Enabled()) return;
  F().http_duration.Add({{"path", path}}, kHttpBuckets).Observe(ms);
  F().http_code.Add({{"path", path}, {"code", std::to_string(code)}}).Increment();
}

void ObserveRpc(const std::string& method, int code, double ms) {
  if (!Enabled()) return;
  F().rpc_duration.Add({{"method", method}}, kRpcBuckets).Observe(ms);
  F().rpc_code.Add({{"method", method}, {"code", std::to_string(code)}}).Increment();
}

void CountDroppedLogBatch(const std::string& collection, size_t docs) {
  F().dropped.Add({{"collection", collection}}).Increment(static_cast<double>(docs));
}

void CountRefusedLogDocs(const std::string& collection, size_t docs) {
  F().refused.Add({{"collection", collection}}).Increment(static_cast<double>(docs));
}

std::string Serialize() { return prometheus::TextSerializer().Serialize(F().registry->Collect()); }

}  // namespace platform::metrics
