#pragma once

// Awaiting a backend call from a coroutine: the completion resumes the coroutine on its
// own executor; cancelling the wait (or the request's context) cancels the call.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "rpc/tnbase/tnbase.h"

namespace tnbase {

// Usage: auto r = co_await Await(&Tnbase::List, *cli, ctx, std::move(req));
template <class Req, class Res>
boost::asio::awaitable<platform::Result<Res>> Await(
    void (Tnbase::*method)(const platform::ContextPtr&, Req, Done<Res>), Tnbase& cli,
    const platform::ContextPtr& ctx, Req req) {
  namespace asio = boost::asio;
  return asio::async_initiate<decltype(asio::use_awaitable), void(platform::Result<Res>)>(
      [method, &cli, ctx, req = std::move(req)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([ctx](asio::cancellation_type) { ctx->Cancel(); });
        }
        using H = decltype(handler);
        auto h = std::make_shared<H>(std::move(handler));
        (cli.*method)(ctx, std::move(req), [h](platform::Result<Res> r) {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, r = std::move(r)]() mutable {
            auto s = asio::get_associated_cancellation_slot(*h);
            if (s.is_connected()) s.clear();
            (*h)(std::move(r));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace tnbase
