#include "platform/http/layers/metrics.h"

#include <chrono>

#include "platform/metrics/metrics.h"

namespace platform::http::layers {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Layer Metrics(metrics::Registry* registry, std::string path) {
  return [registry, path](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    auto start = Clock::now();
    Response res = co_await next(ex);
    registry->ObserveHttp(path, static_cast<int>(res.result_int()),
                          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    co_return res;
  };
}

}  // namespace platform::http::layers
