#include "platform/http/layers/recover.h"

#include <exception>
#include <string>

#include "platform/http/layers/request_text.h"

namespace platform::http::layers {

Layer Recover() {
  return [](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    std::string fault;
    try {
      co_return co_await next(ex);
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown fault";
    }
    ex->logger.Error(std::string(ex->req.target()) + "[" + fault + "]\n" + Dump(ex->req));
    co_return EmptyReply(bhttp::status::internal_server_error);
  };
}

}  // namespace platform::http::layers
