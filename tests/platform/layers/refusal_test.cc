// The layers that refuse before the route runs: the concurrency limit, the circuit
// breaker and the CPU load shedder.

#include <atomic>
#include <stdexcept>
#include <vector>

#include "platform/http/layers/breaker.h"
#include "platform/http/layers/max_conns.h"
#include "platform/http/layers/shedding.h"
#include "platform/resilience/breaker.h"
#include "platform/resilience/shedder.h"
#include "tests/platform/layers/layer_fixture.h"

namespace platform::http::layers {
namespace {

using namespace std::chrono_literals;

class MaxConnsTest : public LayerTest {
 protected:
  std::shared_ptr<std::atomic<int64_t>> in_flight_ = std::make_shared<std::atomic<int64_t>>(0);
  Layer layer_ = MaxConns(in_flight_, 2);
};

TEST_F(MaxConnsTest, RefusesOverTheLimitAndReleasesTheCount) {
  Handler slow = Slow(10s);
  Handler answer = Answer(bhttp::status::ok);
  auto a = NewExchange();
  auto b = NewExchange();
  auto first = Start(layer_, a, slow);
  auto second = Start(layer_, b, slow);
  auto third = Start(layer_, NewExchange(), answer);
  Poll();
  ASSERT_TRUE(third->done);
  EXPECT_EQ(third->status(), 503);
  EXPECT_EQ(calls_, 2);  // the third never reached its handler
  EXPECT_EQ(*in_flight_, 2);
  EXPECT_FALSE(first->done);

  a->ctx->Cancel();
  b->ctx->Cancel();
  Drain();
  EXPECT_EQ(first->status(), 200);
  EXPECT_EQ(second->status(), 200);
  EXPECT_EQ(*in_flight_, 0);
  EXPECT_EQ(Run(layer_, NewExchange(), answer).status(), 200);
  EXPECT_EQ(*in_flight_, 0);
}

TEST_F(MaxConnsTest, AFaultReleasesTheCount) {
  Handler fail = Throw(std::runtime_error("boom"));
  auto out = Run(layer_, NewExchange(), fail);
  EXPECT_TRUE(out.fault);
  EXPECT_EQ(*in_flight_, 0);
}

// A layer that throws on the way out must not keep the outer ones from unwinding.
TEST_F(MaxConnsTest, ALayerThrowingOnTheWayOutStillReleasesTheCount) {
  struct ThrowsAfter : Guard {
    void After(Exchange&, Response&) override { throw std::runtime_error("after"); }
  };
  struct ThrowsOnFault : Guard {
    std::optional<Response> Fault(Exchange&, const std::exception_ptr&) override {
      throw std::runtime_error("fault");
    }
  };
  Handler answer = Answer(bhttp::status::ok);
  Handler fail = Throw(std::runtime_error("boom"));
  for (const auto& [inner, next] :
       {std::pair<Layer, Handler*>{std::make_shared<ThrowsAfter>(), &answer},
        {std::make_shared<ThrowsOnFault>(), &fail}}) {
    auto out = Run({layer_, inner}, NewExchange(), *next);
    EXPECT_TRUE(out.fault);
    EXPECT_EQ(*in_flight_, 0);
  }
}

// The breaker over a manual clock: what the inner layers answer opens it or not.
class BreakerLayerTest : public LayerTest {
 protected:
  std::chrono::steady_clock::time_point now_ =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Layer layer_ = BreakerLayer(std::make_shared<resilience::Breaker>([this] { return now_; }),
                              "POST:///katn/base/test");

  // Runs `n` requests through the layer with `next` inside; how many reached it. Every
  // request kept from `next` is answered 503.
  int Reached(int n, const Handler& next) {
    int before = calls_;
    for (int i = 0; i < n; ++i) {
      int was = calls_;
      auto out = Run(layer_, NewExchange(), next);
      if (calls_ == was) {
        EXPECT_EQ(out.status(), 503);
      }
    }
    return calls_ - before;
  }
};

TEST_F(BreakerLayerTest, OpensOnServerErrorsOnly) {
  struct Case {
    const char* name;
    bhttp::status status;
    bool client_fault;  // the inner layers mark the answer as the client's doing
    bool opens;
  };
  const Case cases[] = {
      {"internal error", bhttp::status::internal_server_error, false, true},
      {"unavailable", bhttp::status::service_unavailable, false, true},
      {"not found", bhttp::status::not_found, false, false},
      {"ok", bhttp::status::ok, false, false},
      {"slow body timeout", bhttp::status::service_unavailable, true, false},
      {"client gone", static_cast<bhttp::status>(499), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_ += std::chrono::seconds(20);  // a fresh window for each case
    Handler next = [this, &c](ExchangePtr ex) -> asio::awaitable<Response> {
      ++calls_;
      ex->client_fault = c.client_fault;
      co_return EmptyReply(c.status);
    };
    Reached(200, next);
    // Open, about one call in thirty still goes ahead (the draw is random): far fewer
    // than a tenth of a thousand.
    int reached = Reached(1000, next);
    if (c.opens) {
      EXPECT_LT(reached, 100);
    } else {
      EXPECT_EQ(reached, 1000);
    }
  }
}

TEST_F(BreakerLayerTest, ClosesOnceTheWindowMovesOn) {
  Handler fail = Answer(bhttp::status::internal_server_error);
  Handler ok = Answer(bhttp::status::ok);
  Reached(200, fail);
  EXPECT_LT(Reached(1000, fail), 100);
  now_ += std::chrono::seconds(11);  // the window has rolled past every failure
  EXPECT_EQ(Reached(100, ok), 100);
}

// The shedder over a scripted load: threshold 80%.
class SheddingTest : public LayerTest {
 protected:
  std::atomic<int64_t> load_{0};
  Layer layer_ =
      Shedding(std::make_shared<resilience::Shedder>([this] { return load_.load(); }, 800));
};

TEST_F(SheddingTest, RefusesAboveTheThresholdWhileOthersAreInFlight) {
  struct Case {
    const char* name;
    int64_t load;
    int held;  // requests in flight when the one under test comes
    int want;
  };
  const Case cases[] = {
      {"overloaded", 900, 1, 503},
      {"overloaded, busier", 1000, 3, 503},
      {"overloaded, alone", 900, 0, 200},
      {"at the threshold", 800, 1, 200},
      {"below", 500, 3, 200},
  };
  Handler slow = Slow(10s);
  Handler answer = Answer(bhttp::status::ok);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_ = 0;
    load_ = 0;
    std::vector<ExchangePtr> held;
    std::vector<std::shared_ptr<Outcome>> held_out;
    for (int i = 0; i < c.held; ++i) {
      held.push_back(NewExchange());
      held_out.push_back(Start(layer_, held.back(), slow));
    }
    Poll();
    load_ = c.load;
    auto out = Start(layer_, NewExchange(), answer);
    Poll();
    ASSERT_TRUE(out->done);
    EXPECT_EQ(out->status(), c.want);
    EXPECT_EQ(calls_, c.held + (c.want == 200 ? 1 : 0));
    for (auto& ex : held) ex->ctx->Cancel();
    Drain();
    for (auto& o : held_out) EXPECT_EQ(o->status(), 200);
  }
}

TEST_F(SheddingTest, FinishedRequestsLeaveTheCount) {
  load_ = 900;
  Handler fail = Throw(std::runtime_error("boom"));
  Handler answer = Answer(bhttp::status::ok);
  // Were either left counted, the next request would find one in flight and be shed.
  EXPECT_EQ(Run(layer_, NewExchange(), answer).status(), 200);
  EXPECT_TRUE(Run(layer_, NewExchange(), fail).fault);
  EXPECT_EQ(Run(layer_, NewExchange(), answer).status(), 200);
}

}  // namespace
}  // namespace platform::http::layers
