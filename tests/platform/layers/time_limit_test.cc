// The time limit's race between the inner layers, the limit and the client's departure,
// and the fault catcher inside it.

#include "platform/http/layers/time_limit.h"

#include <stdexcept>

#include "platform/http/layers/recover.h"
#include "tests/platform/layers/layer_fixture.h"

namespace platform::http::layers {
namespace {

using namespace std::chrono_literals;

// Runs the time limit and the fault catcher over scripted handlers and compares the answer with
// the state left in the exchange. In the race, the inner handler, the limit and a timer playing
// the client's departure share io_, and whichever ends first settles the status, the cancellation
// and whose fault it was. The other tests show that the limit lets an inner fault through, while
// Recover turns one into an answer.
TEST_F(LayerTest, TimeLimitAnswersWhenTheInnerLayersDoNotInTime) {
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds inner;   // 0: answers without waiting
    bool client_gone;                  // the connection finds the client gone
    bool body_pending;                 // the body is still on its way
    std::chrono::milliseconds leaves;  // 0: the connection sees no departure
    int want_status;
    bool want_cancelled;
    bool want_client_fault;
  };
  // A 20 ms limit beats a 10 s handler: 503, or 499 if the client is found gone. A pending body
  // keeps the 503 but counts as the client's fault.
  const Case cases[] = {
      {"answers at once", 10s, 0ms, false, false, 0ms, 200, false, false},
      {"answers after a wait", 10s, 1ms, false, false, 0ms, 200, false, false},
      {"too slow", 20ms, 10s, false, false, 0ms, 503, true, false},
      {"too slow, client gone", 20ms, 10s, true, false, 0ms, 499, true, true},
      {"too slow, body still coming", 20ms, 10s, false, true, 0ms, 503, true, true},
      {"client leaves first", 10s, 10s, false, false, 5ms, 499, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_ = 0;
    Layer layer = TimeLimit(c.limit);
    // Slow would suspend even for a zero wait, so the case without waiting needs Answer.
    Handler next = c.inner == 0ms ? Answer(bhttp::status::ok) : Slow(c.inner);
    auto ex = NewExchange();
    if (c.client_gone) ex->client_gone = [] { return true; };
    ex->body_pending = c.body_pending;
    asio::steady_timer departure(io_);
    if (c.leaves > 0ms) {
      // What the connection does when it sees the client go.
      departure.expires_after(c.leaves);
      // The mark is set before Cancel, so whatever the cancellation wakes can already see it.
      departure.async_wait([ex](boost::system::error_code) {
        ex->client_left = true;
        ex->ctx->Cancel();
      });
    }
    // Run drains io_, so a cancelled Slow handler has finished too before the exchange is checked.
    auto out = Run(layer, ex, next);
    EXPECT_EQ(calls_, 1);
    EXPECT_EQ(out.status(), c.want_status);
    if (c.want_status != 200) {
      EXPECT_EQ(out.res->body(), "Request Timeout");
    }
    EXPECT_EQ(ex->ctx->cancelled(), c.want_cancelled);
    EXPECT_EQ(ex->close_after, c.want_cancelled);
    EXPECT_EQ(ex->client_fault, c.want_client_fault);
    EXPECT_LT(ex->ctx->deadline(), std::chrono::steady_clock::time_point::max());
    EXPECT_FALSE(ex->deadline);  // out of the thread's deadline queue
  }
}

TEST_F(LayerTest, TimeLimitPassesTheInnerFaultOn) {
  Layer layer = TimeLimit(10s);
  Handler fail = Throw(std::runtime_error("boom"));
  auto out = Run(layer, NewExchange(), fail);
  ASSERT_TRUE(out.fault);
  EXPECT_THROW(std::rethrow_exception(out.fault), std::runtime_error);
}

TEST_F(LayerTest, RecoverTurnsAFaultIntoA500) {
  Layer layer = Recover();
  struct Case {
    const char* name;
    Handler next;
    int want_status;
  };
  // The int 42 is not a std::exception, so catching that type alone would miss it.
  const Case cases[] = {
      {"exception", Throw(std::runtime_error("boom")), 500},
      {"anything thrown", Throw(42), 500},
      {"an answer", Answer(bhttp::status::bad_request), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Run(layer, NewExchange(), c.next);
    ASSERT_FALSE(out.fault);
    EXPECT_EQ(out.status(), c.want_status);
    if (c.want_status == 500) {
      EXPECT_EQ(out.res->body(), "");
    }
  }
}

}  // namespace
}  // namespace platform::http::layers
