#include "platform/http/layers/time_limit.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>

namespace platform::http::layers {

// The inner layers run on a coroutine of their own; when the limit passes first, or the
// client leaves first, the client is answered at once, the request's context is
// cancelled, and the inner reply, when it comes, is dropped.
Layer TimeLimit(std::chrono::milliseconds limit) {
  return [limit](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    auto exec = co_await asio::this_coro::executor;
    struct Race {
      explicit Race(const asio::any_io_executor& e) : timer(e) {}
      asio::steady_timer timer;
      std::optional<Response> res;
      std::exception_ptr fault;
      bool done = false;
    };
    auto race = std::make_shared<Race>(exec);
    race->timer.expires_after(limit);
    ex->ctx->set_deadline(std::chrono::steady_clock::now() + limit);
    ex->on_client_left = [race] { race->timer.cancel(); };
    asio::co_spawn(
        exec,
        [race, ex, &next]() -> asio::awaitable<void> {
          try {
            race->res = co_await next(ex);
          } catch (...) {
            race->fault = std::current_exception();
          }
          race->done = true;
          race->timer.cancel();
        },
        asio::detached);
    // The inner layers may have finished already, before any wait began.
    if (!race->done && !ex->client_left) {
      co_await race->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    ex->on_client_left = nullptr;
    // Once the client has gone no reply reaches it, whichever finished first: a backend
    // call cut short by the departure must not be logged as answered.
    if (race->done && !ex->client_left) {
      if (race->fault) std::rethrow_exception(race->fault);
      co_return std::move(*race->res);
    }
    ex->ctx->Cancel();
    ex->close_after = true;  // the inner layers may still be reading this connection
    bool gone = ex->client_left || (ex->client_gone && ex->client_gone());
    // A limit passed while the client was still sending its body is the client's delay.
    ex->client_fault = gone || ex->body_pending;
    co_return Reply(static_cast<bhttp::status>(gone ? 499 : 503), "Request Timeout");
  };
}

}  // namespace platform::http::layers
