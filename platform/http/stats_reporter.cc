#include "platform/http/stats_reporter.h"

#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http/post_client.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;

// Windows waiting while the URL does not answer; older ones give way.
constexpr size_t kMaxPending = 5;

void Number(std::string& out, std::string_view key, double v) {
  out += ",\"";
  out += key;
  out += "\":";
  // Microsecond precision is plenty for latencies in milliseconds.
  (void)json::AppendFloat(out, std::round(v * 1000.0) / 1000.0, false);
}

void Figures(std::string& out, const RouteFigures& f, double seconds) {
  out += "\"requests\":";
  json::AppendInt(out, f.requests);
  out += ",\"drops\":";
  json::AppendInt(out, f.drops);
  Number(out, "qps", seconds > 0 ? static_cast<double>(f.requests) / seconds : 0);
  Number(out, "mean_ms", f.mean_ms);
  Number(out, "p50_ms", f.p50_ms);
  Number(out, "p90_ms", f.p90_ms);
  Number(out, "p99_ms", f.p99_ms);
  Number(out, "p999_ms", f.p999_ms);
  Number(out, "max_ms", f.max_ms);
}

}  // namespace

std::string StatsJson(const StatsWindow& w, std::string_view host) {
  std::string out = "{\"name\":";
  json::AppendString(out, w.name);
  out += ",\"host\":";
  json::AppendString(out, host);
  out += ",\"time\":";
  json::AppendInt(
      out, std::chrono::duration_cast<std::chrono::seconds>(w.end.time_since_epoch()).count());
  Number(out, "seconds", w.seconds);
  out += ",\"total\":{";
  Figures(out, w.total, w.seconds);
  out += "},\"routes\":[";
  for (size_t i = 0; i < w.routes.size(); ++i) {
    if (i) out += ',';
    out += "{\"method\":";
    json::AppendString(out, w.routes[i].method);
    out += ",\"path\":";
    json::AppendString(out, w.routes[i].path);
    out += ',';
    Figures(out, w.routes[i], w.seconds);
    out += '}';
  }
  out += "]}";
  return out;
}

struct StatsReporter::Impl {
  Settings s;
  std::unique_ptr<PostClient> client;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pending;  // bodies to post
  bool stopping = false;
  bool done = false;
  Clock::time_point stop_deadline;
  std::optional<Clock::time_point> reported_at;
  uint64_t failed = 0;

  void Add(const StatsWindow& w) {
    std::string body = StatsJson(w, s.host);
    std::lock_guard lk(mu);
    if (pending.size() >= kMaxPending) pending.pop_front();
    pending.push_back(std::move(body));
    cv.notify_all();
  }

  void Run() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stopping || !pending.empty(); });
      if (pending.empty()) break;  // stopping, nothing left
      std::string body = std::move(pending.front());
      pending.pop_front();
      auto deadline = Clock::now() + s.post_timeout;
      if (stopping) deadline = std::min(deadline, stop_deadline);
      if (Clock::now() >= deadline) break;
      lk.unlock();
      auto st = client->Post("application/json", body, deadline);
      if (!st) {
        ++failed;
        if (!reported_at || Clock::now() - *reported_at >= s.report_every) {
          log::Error("statistics to " + s.url + ": " + st.error().message + " (" +
                     std::to_string(failed) + " reports not delivered)");
          reported_at = Clock::now();
          failed = 0;
        }
      }
      lk.lock();
    }
    done = true;
    cv.notify_all();
  }
};

Result<std::unique_ptr<StatsReporter>> StatsReporter::Start(Settings settings, Stats& stats) {
  auto client = PostClient::Create(settings.url);
  if (!client) return Err("MetricsUrl: " + client.error().message);
  auto impl = std::make_shared<Impl>();
  impl->s = std::move(settings);
  impl->client = std::move(*client);
  stats.OnWindow([impl](const StatsWindow& w) { impl->Add(w); });
  std::thread([impl] { impl->Run(); }).detach();
  return std::unique_ptr<StatsReporter>(new StatsReporter(std::move(impl)));
}

Result<std::unique_ptr<StatsReporter>> StatsReporter::Start(const config::RestConf& conf,
                                                            Stats& stats) {
  if (conf.MetricsUrl.empty()) return std::unique_ptr<StatsReporter>();
  Settings s;
  s.url = conf.MetricsUrl;
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  s.host = host;
  auto r = Start(std::move(s), stats);
  if (r) log::Info("statistics to " + conf.MetricsUrl + " once a minute");
  return r;
}

StatsReporter::~StatsReporter() { Stop(Clock::now() + std::chrono::seconds(1)); }

void StatsReporter::Stop(Clock::time_point deadline) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->stopping) {
    impl_->stopping = true;
    impl_->stop_deadline = deadline;
    impl_->cv.notify_all();
  }
  impl_->cv.wait_until(lk, deadline, [&] { return impl_->done; });
}

}  // namespace platform::http
