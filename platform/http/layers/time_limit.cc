#include "platform/http/layers/time_limit.h"

#include <boost/asio/this_coro.hpp>
#include <exception>

#include "platform/http/deadlines.h"

namespace platform::http::layers {

// The inner layers run in place under the request's deadline. When the deadline passes
// first the request's context is cancelled, which ends every wait inside at once (the
// backend call, the body read), and the answer is 503; when the client leaves first the
// connection cancels the context and the answer is 499. The inner reply, or fault, is
// then dropped.
Layer TimeLimit(std::chrono::milliseconds limit) {
  return [limit](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    auto deadline = std::chrono::steady_clock::now() + limit;
    ex->ctx->set_deadline(deadline);
    // A limit passed while the client was still sending its body is the client's delay.
    bool body_pending = false;
    DeadlineQueue::Entry entry(DeadlineQueue::For(co_await asio::this_coro::executor), deadline,
                               [&body_pending, ctx = ex->ctx.get(), raw = ex.get()] {
                                 body_pending = raw->body_pending;
                                 ctx->Cancel();
                               });
    std::exception_ptr fault;
    Response res;
    try {
      res = co_await next(ex);
    } catch (...) {
      fault = std::current_exception();
    }
    // Once the client has gone no reply reaches it, whichever finished first: a backend
    // call cut short by the departure must not be logged as answered.
    if (!entry.expired() && !ex->client_left) {
      if (fault) std::rethrow_exception(fault);
      co_return res;
    }
    ex->ctx->Cancel();
    ex->close_after = true;
    bool gone = ex->client_left || (ex->client_gone && ex->client_gone());
    ex->client_fault = gone || body_pending;
    co_return Reply(static_cast<bhttp::status>(gone ? 499 : 503), "Request Timeout");
  };
}

}  // namespace platform::http::layers
