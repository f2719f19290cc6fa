#include "platform/http/layers/shedding.h"

#include <string>

#include "platform/http/layers/request_text.h"
#include "platform/resilience/shedder.h"

namespace platform::http::layers {

Layer Shedding(std::shared_ptr<resilience::Shedder> shedder) {
  return [shedder](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    if (!shedder->Allow()) {
      log::Error("[http] dropped, " + std::string(ex->req.target()) + " - " + RemoteAddr(*ex) +
                 " - " + Header(ex->req, bhttp::field::user_agent));
      co_return EmptyReply(bhttp::status::service_unavailable);
    }
    struct Done {
      resilience::Shedder* s;
      ~Done() { s->Done(); }
    } done{shedder.get()};
    co_return co_await next(ex);
  };
}

}  // namespace platform::http::layers
