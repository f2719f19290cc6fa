// A call's deadline: the Timeout or the request's own, whichever comes first, sent to
// the backend and kept by the client's own timer.

#include <optional>

#include "platform/rpc/grpc_reply.h"
#include "tests/rpc/call_path_fixture.h"

namespace platform::rpc {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using OnConnect = testkit::FakeConn::OnConnect;

const std::string kAddr = "127.0.0.1:1001";

class DeadlinesTest : public CallPathTest {
 protected:
  void SetUp() override { net_.SetOnConnect(OnConnect::kReady); }
};

TEST_F(DeadlinesTest, TheEarlierOfTimeoutAndTheRequestsDeadlineEndsTheCall) {
  struct Case {
    const char* name;
    int64_t timeout_ms;                   // the client's Timeout; 0: none
    std::optional<milliseconds> request;  // the request's own deadline, from the call's start
    milliseconds ends;
  };
  const Case cases[] = {
      {"timeout", 100, std::nullopt, 100ms},
      {"request first", 100, 50ms, 50ms},
      {"timeout first", 100, 300ms, 100ms},
      {"no timeout", 0, 50ms, 50ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeClient({kAddr}, c.timeout_ms);
    auto ctx = std::make_shared<Context>();
    if (c.request) ctx->set_deadline(clock_->Now() + *c.request);
    auto out = Start(ctx);
    Poll();
    auto conn = net_.Latest(kAddr);
    ASSERT_EQ(conn->active(), 1u);
    // The backend is told the time left, never more.
    EXPECT_EQ(conn->last_headers().at("grpc-timeout"), GrpcTimeout(c.ends));
    Advance(c.ends - 1ms);
    EXPECT_FALSE(out->done);
    Advance(1ms);
    ASSERT_TRUE(out->done);
    EXPECT_EQ(out->status.error().message,
              "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
    EXPECT_EQ(conn->abandoned(), 1u);  // its stream was reset
    EXPECT_EQ(conn->active(), 0u);
  }
}

TEST_F(DeadlinesTest, OneTimerServesCallsOfDifferentDeadlines) {
  MakeClient({kAddr}, 1000);
  // Calls whose deadlines come in another order than they started.
  std::vector<std::shared_ptr<Outcome>> calls;
  for (auto d : {300ms, 100ms, 200ms}) {
    auto ctx = std::make_shared<Context>();
    ctx->set_deadline(clock_->Now() + d);
    calls.push_back(Start(ctx));
    Poll();
  }
  calls.push_back(Start());  // Timeout: 1 s
  Poll();
  Advance(100ms);
  EXPECT_TRUE(calls[1]->done);
  EXPECT_FALSE(calls[0]->done || calls[2]->done || calls[3]->done);
  Advance(100ms);
  EXPECT_TRUE(calls[2]->done);
  EXPECT_FALSE(calls[0]->done || calls[3]->done);
  // An answer before the deadline ends the call, and its deadline goes with it.
  net_.Latest(kAddr)->AnswerOldest();  // the oldest still open: calls[0]
  Poll();
  ASSERT_TRUE(calls[0]->done);
  EXPECT_TRUE(calls[0]->status);
  Advance(799ms);
  EXPECT_FALSE(calls[3]->done);
  Advance(1ms);
  EXPECT_TRUE(calls[3]->done);
  EXPECT_EQ(net_.Latest(kAddr)->abandoned(), 3u);
}

// A call that waited for its connection tells the backend what is left of its deadline
// when its stream starts, not its whole Timeout.
TEST_F(DeadlinesTest, AWaitingCallSendsWhatIsLeft) {
  net_.SetOnConnect(OnConnect::kWait);
  MakeClient({kAddr}, 1000);
  auto out = Start();
  Poll();
  Advance(300ms);
  auto conn = net_.Latest(kAddr);
  ASSERT_TRUE(conn);
  conn->BecomeReady();
  Poll();
  ASSERT_EQ(conn->active(), 1u);
  EXPECT_EQ(conn->last_headers().at("grpc-timeout"), "700000u");
  Advance(700ms);
  ASSERT_TRUE(out->done);
  EXPECT_EQ(out->status.error().message,
            "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
}

}  // namespace
}  // namespace platform::rpc
