#include "platform/http/layers/max_conns.h"

#include <string>

namespace platform::http::layers {

Layer MaxConns(std::shared_ptr<std::atomic<int64_t>> in_flight, int64_t limit) {
  return [in_flight, limit](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    if (in_flight->fetch_add(1) >= limit) {
      in_flight->fetch_sub(1);
      log::Error("concurrent connections over " + std::to_string(limit) +
                 ", rejected with code 503");
      co_return EmptyReply(bhttp::status::service_unavailable);
    }
    struct Release {
      std::atomic<int64_t>* n;
      ~Release() { n->fetch_sub(1); }
    } release{in_flight.get()};
    co_return co_await next(ex);
  };
}

}  // namespace platform::http::layers
