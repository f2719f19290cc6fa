#pragma once

// A layer on its own: built on an io_context, run (as the server runs a route's layers)
// over a hand-made Exchange with a scripted `next` inside it, and its answer looked at.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/http/types.h"

namespace platform::http::layers {

class LayerTest : public ::testing::Test {
 protected:
  // What one run of a layer gave: its answer or the fault it threw.
  struct Outcome {
    bool done = false;
    std::optional<Response> res;
    std::exception_ptr fault;
    int status() const { return res ? static_cast<int>(res->result_int()) : -1; }
  };

  static ExchangePtr NewExchange() {
    auto ex = std::make_shared<Exchange>();
    ex->req.method(bhttp::verb::post);
    ex->req.target("/katn/base/test");
    ex->req.version(11);
    ex->peer = "127.0.0.1:40000";
    return ex;
  }

  // Starts `layer` over `ex` with `next` inside it; the outcome fills in as io_ runs.
  // The layer and `next` must outlive the run.
  std::shared_ptr<Outcome> Start(const Layer& layer, ExchangePtr ex, const Handler& next) {
    return Start(std::vector<Layer>{layer}, std::move(ex), next);
  }

  // The same with several layers, outermost first.
  std::shared_ptr<Outcome> Start(std::vector<Layer> list, ExchangePtr ex, const Handler& next) {
    auto out = std::make_shared<Outcome>();
    const auto& layers = runs_.emplace_back(std::move(list));
    asio::co_spawn(io_, RunLayers(layers, next, std::move(ex)),
                   [out](std::exception_ptr e, Response res) {
                     out->done = true;
                     if (e) {
                       out->fault = e;
                     } else {
                       out->res = std::move(res);
                     }
                   });
    return out;
  }

  // Runs what is ready now, leaving waiting coroutines waiting.
  void Poll() {
    io_.poll();
    io_.restart();
  }

  // Runs until nothing is left to do: the layer's answer and whatever it left running.
  void Drain() {
    io_.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(io_.stopped()) << "work left after 10 s";
    io_.restart();
  }

  Outcome Run(const Layer& layer, ExchangePtr ex, const Handler& next) {
    return Run(std::vector<Layer>{layer}, std::move(ex), next);
  }

  Outcome Run(std::vector<Layer> layers, ExchangePtr ex, const Handler& next) {
    auto out = Start(std::move(layers), std::move(ex), next);
    Drain();
    EXPECT_TRUE(out->done);
    return *out;
  }

  // A `next` that answers `status` at once, with body "inner".
  Handler Answer(bhttp::status status) {
    return [this, status](ExchangePtr) -> asio::awaitable<Response> {
      ++calls_;
      co_return Reply(status, "inner");
    };
  }

  // A `next` that answers 200 "late" after `wait`, or as soon as the request's context is
  // cancelled (as a backend call is cut short).
  Handler Slow(std::chrono::milliseconds wait) {
    return [this, wait](ExchangePtr ex) -> asio::awaitable<Response> {
      ++calls_;
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      ex->ctx->OnCancel([&timer] { timer.cancel(); });
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      ex->ctx->ClearOnCancel();
      co_return Reply(bhttp::status::ok, "late");
    };
  }

  // A `next` that throws `fault`.
  template <class Fault>
  Handler Throw(Fault fault) {
    return [this, fault](ExchangePtr) -> asio::awaitable<Response> {
      ++calls_;
      throw fault;
      co_return Response{};
    };
  }

  asio::io_context io_;
  int calls_ = 0;                       // how often a scripted `next` ran
  std::list<std::vector<Layer>> runs_;  // each run's layer list, alive until the test ends
};

}  // namespace platform::http::layers
