#pragma once

#include <array>
#include <atomic>
#include <string>

namespace prometheus {
class Counter;
class Histogram;
}  // namespace prometheus

namespace platform::metrics {

// The metrics agent: off until the metrics listener is configured.
void Enable();
bool Enabled();

// Label values are written as given when they are valid UTF-8; other bytes become U+FFFD.
void ObserveHttp(const std::string& path, int code, double ms);
void ObserveRpc(const std::string& method, int code, double ms);
void CountDroppedLogBatch(const std::string& collection, size_t docs);
// Request-log documents the database refused for good.
void CountRefusedLogDocs(const std::string& collection, size_t docs);

// The series of one RPC method, owned by whoever owns the method's name: it keeps its own
// copy of the label and finds each series once, so recording a call looks nothing up.
class RpcSeries {
 public:
  explicit RpcSeries(std::string method);
  RpcSeries(const RpcSeries&) = delete;
  RpcSeries& operator=(const RpcSeries&) = delete;
  void Observe(int code, double ms) const;

 private:
  static constexpr int kCodes = 17;
  const std::string method_;
  mutable std::atomic<prometheus::Histogram*> duration_{nullptr};
  mutable std::array<std::atomic<prometheus::Counter*>, kCodes> codes_{};
};

// The Prometheus text exposition of everything recorded.
std::string Serialize();

}  // namespace platform::metrics
