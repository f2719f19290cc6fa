// What a request costs in the parts the io threads share: the statistics' counters, the
// metrics' series, the service log's writing thread and the request log's buffer. Each is
// timed with one thread and with two at once (Google Benchmark): what the CPU time per
// operation gains from one thread to two is what sharing costs. The breaker, the fifth, has its own
// (bench_breaker).
//
//   bench_shared [--mongo=HOST:PORT] [benchmark flags]
//
// The request log is timed only with a MongoDB server to save into (bench/shared.sh starts
// the test server), since without one it builds no documents.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/requestlog.h"
#include "mongodb/mongodb.h"
#include "platform/http/stats.h"
#include "platform/log/line_writer.h"
#include "platform/metrics/metrics.h"

namespace {

std::string g_mongo;

// Both threads record into one route, as requests of one route do.
void BM_Statistics(benchmark::State& state) {
  static platform::http::Stats stats("bench", std::chrono::hours(1));
  static auto* route = stats.AddRoute("POST", "/katn/base/getLabel");
  for (auto _ : state) route->Add(std::chrono::microseconds(1500), false);
}
BENCHMARK(BM_Statistics)->Threads(1)->Threads(2)->UseRealTime();

void BM_Metrics(benchmark::State& state) {
  static platform::metrics::Registry registry;
  static platform::metrics::Series series(&registry, platform::metrics::Series::Of::kHttpPath,
                                          "/katn/base/getLabel");
  for (auto _ : state) series.Observe(200, 1.5);
}
BENCHMARK(BM_Metrics)->Threads(1)->Threads(2)->UseRealTime();

// An access line of the usual length handed to the writing thread, which writes to
// /dev/null.
void BM_LogLine(benchmark::State& state) {
  static int fd = open("/dev/null", O_WRONLY);
  static platform::log::LineWriter writer(
      {[](std::string_view lines) { (void)!write(fd, lines.data(), lines.size()); }}, 65536);
  static const std::string line(260, 'x');
  for (auto _ : state) writer.Add(0, line);
}
BENCHMARK(BM_LogLine)->Threads(1)->Threads(2)->UseRealTime();

// One request's document into the request log's buffer, saved in batches of 100.
void BM_RequestLog(benchmark::State& state) {
  if (g_mongo.empty()) {
    state.SkipWithError("no --mongo=HOST:PORT");
    return;
  }
  static mongodb::MongodbSim* sim = [] {
    auto* m = new mongodb::MongodbSim;
    m->MongodbAddr = g_mongo;
    m->Size = 5;
    m->DbName = "bench";
    m->InitPool();
    return m;
  }();
  static common::Recorder recorder(*sim, nullptr);
  static const std::vector<std::unique_ptr<re2::RE2>> exclude;
  common::RequestRecord r;
  r.path = r.target = "/katn/base/getLabel";
  r.method = "POST";
  r.peer = "127.0.0.1:40000";
  r.unread_body = R"({"city":"深圳市","isSearch":1})";
  r.unread_size = r.unread_body.size();
  r.user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120.0 Safari/537.36";
  r.user_id = "5f8e9a1b2c3d4e5f60718293";
  r.remote_addr = "127.0.0.1:40000";
  for (auto _ : state) recorder.AddMgoLogs(r, "visit", exclude, 100);
}
BENCHMARK(BM_RequestLog)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--mongo=", 8) == 0) {
      g_mongo = argv[i] + 8;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
