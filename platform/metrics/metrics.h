#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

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

  void CountDroppedLogBatch(const std::string& collection, size_t docs);
  // Request-log documents the database refused for good.
  void CountRefusedLogDocs(const std::string& collection, size_t docs);

  // The Prometheus text exposition of everything recorded.
  std::string Serialize() const;

 private:
  friend class Series;
  struct Families;
  std::unique_ptr<Families> f_;
};

// The series of one label value: a route's path among the HTTP server's requests, or a
// method among the RPC client's calls. Owned by whoever owns the route or the method, it
// keeps its own copy of the label (valid UTF-8: other bytes become U+FFFD) and finds each
// series once, so recording a request or a call looks nothing up.
class Series {
 public:
  enum class Of { kHttpPath, kRpcMethod };
  // No registry: nothing is recorded.
  Series(Registry* registry, Of of, const std::string& label);
  Series(const Series&) = delete;
  Series& operator=(const Series&) = delete;
  void Observe(int code, double ms) const;

 private:
  Registry* const registry_;
  const Of of_;
  const std::string label_;
  mutable std::atomic<prometheus::Histogram*> duration_{nullptr};
  // Counters by code, for the codes of the kind (HTTP statuses or gRPC codes).
  mutable std::vector<std::atomic<prometheus::Counter*>> codes_;
};

}  // namespace platform::metrics
