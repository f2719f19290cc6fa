#include "platform/http/layers/metrics.h"

#include <chrono>

#include "platform/metrics/metrics.h"

namespace platform::http::layers {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Layer Metrics(metrics::Registry* registry, std::string path) {
  auto series = std::make_shared<metrics::Series>(registry, metrics::Series::Of::kHttpPath, path);
  return [series](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    auto start = Clock::now();
    Response res = co_await next(ex);
    series->Observe(static_cast<int>(res.result_int()),
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    co_return res;
  };
}

}  // namespace platform::http::layers
