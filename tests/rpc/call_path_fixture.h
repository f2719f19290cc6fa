#pragma once

// The backend client on an io_context that the test runs, over scripted connections
// (FakeNet) and a clock that moves only when the test moves it: where each call goes,
// when a connection is tried again and how a call ends, step by step, without sockets or
// waiting.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/rpc/client.h"
#include "tests/fixtures/fake_conn.h"
#include "tests/fixtures/manual_clock.h"
#include "tnbase.pb.h"

namespace platform::rpc {

class CallPathTest : public ::testing::Test {
 protected:
  struct Outcome {
    bool done = false;
    Status status;
    tncol::ShowSearchReq request;
    tncol::ShowSearchRes reply;
  };

  // Calls still in flight end, and so do the coroutines that await them.
  void TearDown() override {
    net_.BreakAll();
    Poll();
  }

  // A client of `endpoints` that starts without waiting for a backend; `timeout_ms` is
  // its per-call Timeout (0: none).
  void MakeClient(std::vector<std::string> endpoints, int64_t timeout_ms = 0) {
    config::RpcClientConf conf;
    conf.Endpoints = std::move(endpoints);
    conf.NonBlock = true;
    conf.Timeout = timeout_ms;
    auto client = Client::Create(conf, {}, {clock_, net_.Factory()});
    ASSERT_TRUE(client) << client.error().message;
    client_ = *client;
    method_ = &client_->Register("/tncol.tnbase/ShowSearch");
  }

  // Starts a call; its outcome fills in as the io_context runs.
  std::shared_ptr<Outcome> Start(ContextPtr ctx = nullptr) {
    auto out = std::make_shared<Outcome>();
    boost::asio::co_spawn(
        io_,
        [this, out, ctx]() -> boost::asio::awaitable<void> {
          out->status = co_await client_->Call(ctx, *method_, out->request, out->reply);
          out->done = true;
        },
        boost::asio::detached);
    return out;
  }

  // A call that the connections answer at once.
  Status Call() {
    auto out = Start();
    Poll();
    EXPECT_TRUE(out->done);
    return out->status;
  }

  // Runs what is ready now.
  void Poll() {
    io_.poll();
    io_.restart();
  }

  void Advance(TimePoint::duration d) {
    clock_->Advance(d);
    Poll();
  }

  boost::asio::io_context io_{1};
  std::shared_ptr<testkit::ManualClock> clock_ = std::make_shared<testkit::ManualClock>();
  testkit::FakeNet net_;
  std::shared_ptr<Client> client_;
  const MethodRef* method_ = nullptr;
};

}  // namespace platform::rpc
