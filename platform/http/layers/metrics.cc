/*
 * Turns each finished response into one observation of its status and the milliseconds since
 * ex.started, fractions kept.
 */
#include "platform/http/layers/metrics.h"

#include <chrono>

#include "platform/metrics/metrics.h"

namespace platform::http::layers {
namespace {

using Clock = std::chrono::steady_clock;

class MetricsGuard : public Guard {
 public:
  explicit MetricsGuard(std::shared_ptr<metrics::Series> series) : series_(std::move(series)) {}
  void After(Exchange& ex, Response& res) override {
    series_->Observe(static_cast<int>(res.result_int()),
                     std::chrono::duration<double, std::milli>(Clock::now() - ex.started).count());
  }

 private:
  std::shared_ptr<metrics::Series> series_;
};

}  // namespace

// The series is built once, when the layer is made, and every request through that layer shares
// it, so After passes no path.
Layer Metrics(metrics::Registry* registry, std::string path) {
  return std::make_shared<MetricsGuard>(
      std::make_shared<metrics::Series>(registry, metrics::Series::Of::kHttpPath, path));
}

}  // namespace platform::http::layers
