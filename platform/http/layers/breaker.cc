#include "platform/http/layers/breaker.h"

#include "platform/resilience/breaker.h"

namespace platform::http::layers {

Layer BreakerLayer(std::shared_ptr<resilience::Breaker> breaker, std::string name) {
  return [breaker, name](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    if (!breaker->Allow()) {
      log::Error("[http] dropped, " + name);
      co_return EmptyReply(bhttp::status::service_unavailable);
    }
    Response res = co_await next(ex);
    // An answer the client brought on itself (a body too slow to arrive, a departure)
    // says nothing of the route's health.
    if (ex->client_fault) co_return res;
    if (res.result_int() >= 500) {
      breaker->MarkFailure();
    } else {
      breaker->MarkSuccess();
    }
    co_return res;
  };
}

}  // namespace platform::http::layers
