// Drives the backend over gRPC with a fixed number of calls in flight, either with a bare
// gRPC C++ generated stub or through the service's own client (breaker, balancer,
// metrics, logs, tracing) on one io thread, and prints calls/s, latency percentiles and
// the process's CPU time per call.
// Usage: grpc_load ADDRESS bare|client GetLabelAction|NewestBidding [inflight] [seconds]

#include <grpcpp/grpcpp.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/rpc/client.h"
#include "rpc/tnbase/tnbase.h"
#include "tnbase.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// One round's results. Callbacks append to ms under mu; main sets stop and then waits for running,
// the count of live chains, to reach zero.
struct Stats {
  std::mutex mu;
  std::vector<double> ms;
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  double cpu0 = 0;
  void Add(Clock::time_point begin) {
    // Taken before the lock, so waiting for mu does not lengthen the latency.
    double d = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    std::lock_guard lk(mu);
    ms.push_back(d);
  }
};

// One chain of calls: each completion starts the next until stopped.
void Chain(Stats& stats, std::function<void(std::function<void()>)> call) {
  // The callback holds its own copy of call, so the chain outlives this frame. Once stop is set,
  // the call in flight is still recorded and only then is the chain counted out, so running
  // reaches zero after the last Add.
  auto begin = Clock::now();
  call([&stats, call, begin] {
    stats.Add(begin);
    if (stats.stop) {
      stats.running--;
      return;
    }
    Chain(stats, call);
  });
}

double CpuSeconds() {
  // This clock adds up the CPU time of all the process's threads, gRPC's own included.
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: grpc_load ADDRESS bare|client METHOD [inflight] [seconds]\n"
                 "       grpc_load - frame METHOD   (the request as a gRPC frame, for h2load)\n");
    return 2;
  }
  std::string addr = argv[1], mode = argv[2], method = argv[3];
  int inflight = argc > 4 ? std::atoi(argv[4]) : 64;
  int seconds = argc > 5 ? std::atoi(argv[5]) : 10;
  // Any other method name selects NewestBidding.
  bool labels = method == "GetLabelAction";

  tncol::GetLabelActionReq lreq;
  lreq.set_userid("5f8e9a1b2c3d4e5f60718293");
  lreq.set_appid("10000");
  tncol::NewestBiddingReq nreq;
  nreq.set_city("深圳市");
  nreq.set_issearch(1);
  nreq.set_appid("10000");

  if (mode == "frame") {
    std::string m = labels ? lreq.SerializeAsString() : nreq.SerializeAsString();
    // A gRPC message starts with five bytes: a zero flag for uncompressed, then the length in
    // big-endian order. A 300-byte message gets 00 00 00 01 2C.
    std::string out(5, '\0');
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(m.size() >> (24 - 8 * i));
    out += m;
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }

  std::function<void(std::function<void()>)> call;
  std::shared_ptr<tncol::tnbase::Stub> stub;
  std::shared_ptr<tnbase::Tnbase> client;
  if (mode == "bare") {
    stub = tncol::tnbase::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
    call = [&, stub](std::function<void()> done) {
      // The async stub takes raw pointers, so the callback captures ctx and res to keep them alive
      // until the call ends; the requests are main's locals. A call's latency is recorded whatever
      // its status.
      auto ctx = std::make_shared<grpc::ClientContext>();
      ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
      if (labels) {
        auto res = std::make_shared<tncol::GetLabelActionRes>();
        stub->async()->GetLabelAction(ctx.get(), &lreq, res.get(),
                                      [ctx, res, done](grpc::Status) { done(); });
      } else {
        auto res = std::make_shared<tncol::NewsetBiddingResp>();
        stub->async()->NewestBidding(ctx.get(), &nreq, res.get(),
                                     [ctx, res, done](grpc::Status) { done(); });
      }
    };
  } else {
    platform::config::LogConf log;
    log.Mode = "console";
    log.Level = "severe";
    (void)platform::log::Setup(log);
    platform::config::RpcClientConf conf;
    conf.Endpoints = {addr};
    conf.Timeout = 2000;
    auto cli = platform::rpc::Client::Create(conf);
    if (!cli) {
      std::fprintf(stderr, "%s\n", cli.error().message.c_str());
      return 1;
    }
    client = tnbase::NewTnbase(*cli);
  }

  namespace asio = boost::asio;
  asio::io_context io(1);
  std::thread io_thread;
  if (client) {
    // Each chain is a coroutine on the one io thread, as a request's logic awaits a call.
    auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
        io.get_executor());
    // Once this block ends, the thread's lambda holds the last reference to the work guard, so
    // io.run() does not return while no coroutine is pending.
    io_thread = std::thread([&io, work]() mutable {
      (void)work;
      io.run();
    });
    // co_spawn keeps the inner lambda until its coroutine ends, so client and done stay valid
    // across the co_await.
    call = [&, client](std::function<void()> done) {
      asio::co_spawn(
          io,
          [&, client, done]() -> asio::awaitable<void> {
            auto ctx = std::make_shared<platform::Context>();
            ctx->trace_id = "0123456789abcdef0123456789abcdef";
            ctx->span_id = "0123456789abcdef";
            if (labels) {
              co_await client->GetLabelAction(ctx, lreq);
            } else {
              co_await client->NewestBidding(ctx, nreq);
            }
            done();
          },
          asio::detached);
    };
  }

  // Two rounds through the same call: the first, of two seconds, warms things up and its numbers
  // are dropped.
  Stats warm, stats;
  for (auto* s : {&warm, &stats}) {
    auto start = Clock::now();
    s->cpu0 = CpuSeconds();
    // Set before any chain starts, since each chain lowers it by one when it ends.
    s->running = inflight;
    for (int i = 0; i < inflight; ++i) Chain(*s, call);
    std::this_thread::sleep_for(std::chrono::seconds(s == &warm ? 2 : seconds));
    s->stop = true;
    while (s->running > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (s == &warm) continue;
    // Includes the drain after stop, because the calls that finish then are in ms as well.
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = CpuSeconds() - s->cpu0;
    // No lock is needed: running is zero, so every chain has made its last Add.
    std::sort(s->ms.begin(), s->ms.end());
    auto pct = [&](double p) {
      // Rounds the rank down: with 1000 samples p99 reads index 989, from 0.99 * 999 = 989.01.
      return s->ms.empty() ? 0 : s->ms[static_cast<size_t>(p * (s->ms.size() - 1))];
    };
    std::printf("%s %s calls=%zu rate=%.0f p50=%.2fms p99=%.2fms cpu_us=%.2f\n", mode.c_str(),
                method.c_str(), s->ms.size(), s->ms.size() / secs, pct(0.5), pct(0.99),
                cpu * 1e6 / s->ms.size());
  }
  std::fflush(stdout);
  // In client mode io_thread is still joinable, so returning from main would end in
  // std::terminate. _exit runs no destructors and flushes no stdio, hence the fflush before it.
  _exit(0);
}
