// Per-route statistics windows, their percentiles, and the report to a URL.

#include "platform/http/stats.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <random>
#include <thread>

#include "platform/http/stats_reporter.h"
#include "tests/fixtures/capture_server.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// Draws 100000 values per distribution, counts them into buckets and compares each percentile read
// from the buckets with the one taken from the sorted values.
TEST(LatencyHistogram, PercentilesWithinThreePercent) {
  struct Case {
    const char* name;
    std::function<uint64_t(std::mt19937_64&)> draw;
  } cases[] = {
      {"uniform 0-100 ms", [](auto& r) { return r() % 100000; }},
      {"exponential, mean 3 ms",
       [](auto& r) {
         // Values are whole microseconds: a rate of 1/3000 gives a mean of 3000, which is 3 ms,
         // and the cast cuts the fraction off.
         return static_cast<uint64_t>(std::exponential_distribution<double>(1.0 / 3000)(r));
       }},
      {"two modes, 1 ms and 800 ms",
       [](auto& r) { return r() % 10 == 0 ? 800000 + r() % 1000 : 1000 + r() % 100; }},
      {"sub-16 us exact", [](auto& r) { return r() % 16; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed seed, set anew for each case, makes a run repeatable and keeps the cases
    // independent of their order.
    std::mt19937_64 rng(42);
    LatencyHistogram::Counts counts{};
    std::vector<uint64_t> all;
    for (int i = 0; i < 100000; ++i) {
      uint64_t v = c.draw(rng);
      all.push_back(v);
      ++counts[LatencyHistogram::Bucket(v)];
    }
    std::sort(all.begin(), all.end());
    for (double q : {0.5, 0.9, 0.99, 0.999}) {
      SCOPED_TRACE(q);
      // Nearest rank: for q = 0.5 and 100000 values the rank is 50000, and the minus one turns it
      // into index 49999.
      double exact = static_cast<double>(all[static_cast<size_t>(std::ceil(q * all.size())) - 1]);
      double got = LatencyHistogram::Percentile(counts, static_cast<int64_t>(all.size()), q);
      // Below about 17 us three percent is less than half a microsecond, so the fixed 0.5 takes
      // over there.
      EXPECT_NEAR(got, exact, std::max(0.5, exact * 0.03));
    }
  }
  // Buckets are ordered and cover every value, the largest included.
  int last = -1;
  for (uint64_t v : {0ull, 15ull, 16ull, 17ull, 31ull, 32ull, 1000ull, 1ull << 40, ~0ull}) {
    int b = LatencyHistogram::Bucket(v);
    // Equal is allowed because neighbouring values such as 1000 and 1001 may share a bucket; only
    // going backwards is an error.
    EXPECT_GE(b, last);
    EXPECT_LT(b, LatencyHistogram::kBuckets);
    last = b;
  }
}

TEST(Stats, WindowsPerRouteHandedToListeners) {
  Stats stats("svc", 200ms);
  auto* a = stats.AddRoute("POST", "/a");
  auto* b = stats.AddRoute("POST", "/b");
  // Guards the vector, since the listener may be called from another thread than the one running
  // the test.
  std::mutex mu;
  std::vector<StatsWindow> windows;
  stats.OnWindow([&](const StatsWindow& w) {
    std::lock_guard lk(mu);
    windows.push_back(w);
  });
  for (int i = 1; i <= 100; ++i) a->Add(std::chrono::milliseconds(i), false);
  b->Add(5ms, true);
  b->Add(7ms, false);
  // 350 ms lies between one and two periods of 200 ms, so the 2 ms call below falls into a later
  // window than the first 102 calls.
  std::this_thread::sleep_for(350ms);  // one window has closed meanwhile
  a->Add(2ms, false);
  stats.Stop();  // closes the last one
  // A repeated Stop must not close another window: an empty one at the end would break the checks
  // on windows.back().
  stats.Stop();
  std::lock_guard lk(mu);
  ASSERT_GE(windows.size(), 2u);
  const auto& first = windows[0];
  EXPECT_EQ(first.name, "svc");
  EXPECT_NEAR(first.seconds, 0.2, 0.15);
  ASSERT_EQ(first.routes.size(), 2u);
  const auto& ra = first.routes[0];
  EXPECT_EQ(ra.path, "/a");
  EXPECT_EQ(ra.requests, 100);
  EXPECT_EQ(ra.drops, 0);
  // The durations 1 to 100 ms sum to 5050, hence a mean of 50.5. Mean and maximum get tight
  // bounds, while the percentiles are allowed about three percent, such as 1.5 at 50.
  EXPECT_NEAR(ra.mean_ms, 50.5, 0.1);
  EXPECT_NEAR(ra.p50_ms, 50, 1.5);
  EXPECT_NEAR(ra.p90_ms, 90, 2.7);
  EXPECT_NEAR(ra.p99_ms, 99, 3);
  EXPECT_NEAR(ra.max_ms, 100, 0.01);
  const auto& rb = first.routes[1];
  EXPECT_EQ(rb.requests, 2);
  EXPECT_EQ(rb.drops, 1);
  EXPECT_EQ(first.total.requests, 102);
  EXPECT_EQ(first.total.drops, 1);
  EXPECT_NEAR(first.total.max_ms, 100, 0.01);
  // The last window has only what came after the first.
  const auto& last = windows.back();
  EXPECT_EQ(last.total.requests, 1);
  EXPECT_NEAR(last.routes[0].max_ms, 2, 0.01);
  // A route without calls still has its entry, so the index of a route is the same in every window
  // checked here.
  EXPECT_EQ(last.routes[1].requests, 0);
}

TEST(StatsReporter, PostsEachWindowAsJson) {
  testkit::CaptureServer sink;
  Stats stats("tnbase-api", 300ms);
  auto* r = stats.AddRoute("POST", "/katn/base/getLabel");
  StatsReporter::Settings s;
  s.url = sink.Url("/stats?src=api");
  s.host = "host-1";
  auto reporter = StatsReporter::Start(s, stats);
  ASSERT_TRUE(reporter) << reporter.error().message;
  // All ten calls have to land in the first 300 ms window, because the checks below expect them
  // together in the first post. Durations run from 10 to 19 ms and only the first counts as a
  // drop.
  for (int i = 0; i < 10; ++i) r->Add(std::chrono::milliseconds(10 + i), i == 0);
  ASSERT_TRUE(sink.WaitFor(1, 5s));
  // Statistics stop before the reporter: this closes the last window and hands it over, and the
  // reporter then has up to 3 s to post it.
  stats.Stop();
  (*reporter)->Stop(std::chrono::steady_clock::now() + 3s);
  auto reqs = sink.Requests();
  ASSERT_GE(reqs.size(), 2u);  // at least one window, and the last at stop
  EXPECT_EQ(reqs[0].target, "/stats?src=api");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  rapidjson::Document d;
  ASSERT_FALSE(d.Parse(reqs[0].body.c_str()).HasParseError()) << reqs[0].body;
  EXPECT_STREQ(d["name"].GetString(), "tnbase-api");
  EXPECT_STREQ(d["host"].GetString(), "host-1");
  EXPECT_GT(d["time"].GetInt64(), 1600000000);
  EXPECT_GT(d["seconds"].GetDouble(), 0.1);
  EXPECT_EQ(d["total"]["requests"].GetInt(), 10);
  ASSERT_EQ(d["routes"].Size(), 1u);
  const auto& route = d["routes"][0];
  EXPECT_STREQ(route["method"].GetString(), "POST");
  EXPECT_STREQ(route["path"].GetString(), "/katn/base/getLabel");
  EXPECT_EQ(route["requests"].GetInt(), 10);
  EXPECT_EQ(route["drops"].GetInt(), 1);
  // 10 to 19 sum to 145, so the mean is 14.5; the median by nearest rank is the fifth value, 14.
  EXPECT_NEAR(route["mean_ms"].GetDouble(), 14.5, 0.01);
  EXPECT_NEAR(route["p50_ms"].GetDouble(), 14, 0.5);
  EXPECT_NEAR(route["max_ms"].GetDouble(), 19, 0.01);
  for (const char* k : {"qps", "p90_ms", "p99_ms", "p999_ms"}) {
    EXPECT_TRUE(route.HasMember(k)) << k;
  }
}

TEST(StatsReporter, FailuresAreLoggedOnceAMinute) {
  testkit::CaptureServer sink;
  sink.SetStatus(500);
  Stats stats("svc", 100ms);
  StatsReporter::Settings s;
  s.url = sink.Url("/stats");
  // Capturing starts before the reporter does and ends after its Stop, so the count covers its
  // whole life.
  testing::internal::CaptureStderr();
  auto reporter = StatsReporter::Start(s, stats);
  ASSERT_TRUE(reporter);
  // No route was added, so these four posts carry windows without routes. All are answered with
  // 500, yet only one line may be logged.
  ASSERT_TRUE(sink.WaitFor(4, 5s));
  stats.Stop();
  (*reporter)->Stop(std::chrono::steady_clock::now() + 2s);
  std::string err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t p = 0; (p = err.find("statistics to " + s.url, p)) != std::string::npos; ++p) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_NE(err.find("status 500"), std::string::npos) << err;
}

}  // namespace
}  // namespace platform::http
