// Power of two choices over the ready connections, with a latency average and the calls
// in flight as the load.

#include "tests/rpc/call_path_fixture.h"

namespace platform::rpc {
namespace {

using namespace std::chrono_literals;
using testkit::FakeNet;
using OnConnect = testkit::FakeConn::OnConnect;

const std::string kA = "127.0.0.1:1001", kB = "127.0.0.1:1002", kC = "127.0.0.1:1003";

class BalancerTest : public CallPathTest {
 protected:
  // Every address connected at once: the first call finds nothing ready, starts them
  // all, and is answered where it goes.
  void ConnectAll(const std::vector<std::string>& addrs) {
    net_.SetOnConnect(OnConnect::kReady);
    auto first = Start();
    Poll();
    for (const auto& addr : addrs) net_.Latest(addr)->AnswerOldest();
    Poll();
    ASSERT_TRUE(first->done);
    ASSERT_TRUE(first->status) << first->status.error().message;
  }
  size_t StartedOn(const std::string& addr) {
    size_t n = 0;
    for (const auto& c : net_.To(addr)) n += c->started();
    return n;
  }
};

TEST_F(BalancerTest, NeverPicksAConnectionThatIsNotReady) {
  struct Case {
    const char* name;
    std::function<void(FakeNet&)> spoil;  // leaves the connection to C not ready
  };
  const Case cases[] = {
      {"still connecting", [](FakeNet&) {}},
      {"refused", [](FakeNet& net) { net.Latest(kC)->Fail("connection refused"); }},
      {"broken, and connecting again",
       [](FakeNet& net) {
         net.Latest(kC)->BecomeReady();
         net.Latest(kC)->Fail("connection reset");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeClient({kA, kB, kC});
    auto first = Start();
    Poll();  // nothing is ready: the call starts a connection to each address
    ASSERT_EQ(net_.To(kC).size(), 1u);
    net_.Latest(kA)->BecomeReady();
    net_.Latest(kB)->BecomeReady();
    c.spoil(net_);
    Poll();
    ASSERT_NE(net_.Latest(kC)->state(), Conn::State::kReady);
    net_.Latest(kA)->AnswerAll({});
    net_.Latest(kB)->AnswerAll({});
    Poll();
    ASSERT_TRUE(first->done);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(Call());
    EXPECT_EQ(StartedOn(kC), 0u);
    EXPECT_EQ(StartedOn(kA) + StartedOn(kB), 201u);
    EXPECT_GT(StartedOn(kA), 0u);
    EXPECT_GT(StartedOn(kB), 0u);
    net_ = FakeNet();  // the next case's client connects afresh
  }
}

TEST_F(BalancerTest, CallsInFlightSpreadOverTwoEqualBackends) {
  MakeClient({kA, kB});
  ConnectAll({kA, kB});
  // Unanswered calls pile up: each goes to the one with fewer in flight.
  for (size_t i = 1; i <= 40; ++i) {
    Start();
    Poll();
    size_t a = net_.Latest(kA)->active(), b = net_.Latest(kB)->active();
    ASSERT_EQ(a + b, i);
    ASSERT_LE(std::max(a, b) - std::min(a, b), 1u) << "after " << i << " calls";
  }
}

TEST_F(BalancerTest, PrefersTheFasterUntilItIsBusy) {
  MakeClient({kA, kB});
  ConnectAll({kA, kB});
  // One call on each: B answers after 1 ms, A after 100 ms.
  Start();
  Start();
  Poll();
  ASSERT_EQ(net_.Latest(kA)->active(), 1u);
  ASSERT_EQ(net_.Latest(kB)->active(), 1u);
  Advance(1ms);
  net_.Latest(kB)->AnswerOldest();
  Poll();
  Advance(99ms);
  net_.Latest(kA)->AnswerOldest();
  Poll();
  const size_t on_a = StartedOn(kA);

  // Both idle: every call goes to B, which keeps answering in 1 ms.
  for (int i = 0; i < 20; ++i) {
    auto out = Start();
    Poll();
    ASSERT_EQ(net_.Latest(kB)->active(), 1u) << "call " << i;
    Advance(1ms);
    net_.Latest(kB)->AnswerOldest();
    Poll();
    ASSERT_TRUE(out->done);
  }
  EXPECT_EQ(StartedOn(kA), on_a);

  // B holds its calls: once it has enough in flight, idle A gets calls again.
  net_.Latest(kA)->AnswerAll({});
  size_t held = 0;
  while (held < 1000 && StartedOn(kA) == on_a) {
    Start();
    Poll();
    held = net_.Latest(kB)->active();
  }
  EXPECT_GT(StartedOn(kA), on_a);
  EXPECT_GE(held, 20u) << "B, a hundred times faster, should take many calls first";
}

}  // namespace
}  // namespace platform::rpc
