#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>

namespace prometheus {
class Counter;
class Histogram;
}  // namespace prometheus

namespace platform::metrics {

// The metrics agent's registry: the families every part records into and the text the
// metrics listener serves. Built by main only when the metrics listener is configured;
// a part handed none records nothing.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Label values are written as given when they are valid UTF-8; other bytes become U+FFFD.
  void ObserveHttp(const std::string& path, int code, double ms);
  void CountDroppedLogBatch(const std::string& collection, size_t docs);
  // Request-log documents the database refused for good.
  void CountRefusedLogDocs(const std::string& collection, size_t docs);

  // The Prometheus text exposition of everything recorded.
  std::string Serialize() const;

 private:
  friend class RpcSeries;
  struct Families;
  std::unique_ptr<Families> f_;
};

// The series of one RPC method, owned by whoever owns the method's name: it keeps its own
// copy of the label and finds each series once, so recording a call looks nothing up.
class RpcSeries {
 public:
  // No registry: calls are not recorded.
  RpcSeries(std::string method, Registry* registry);
  RpcSeries(const RpcSeries&) = delete;
  RpcSeries& operator=(const RpcSeries&) = delete;
  void Observe(int code, double ms) const;

 private:
  static constexpr int kCodes = 17;
  Registry* const registry_;
  const std::string method_;
  mutable std::atomic<prometheus::Histogram*> duration_{nullptr};
  mutable std::array<std::atomic<prometheus::Counter*>, kCodes> codes_{};
};

}  // namespace platform::metrics
