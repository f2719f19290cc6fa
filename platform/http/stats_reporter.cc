/*
 * Turns each closed statistics window into a JSON object and has it posted to the configured URL.
 * Start ties the parts together: a listener on the statistics builds the text and adds it to a
 * bounded queue, and a poster takes it from there and sends it through the HTTP client. The queue
 * is shared by both sides, and its callback logs failed posts.
 */
#include "platform/http/stats_reporter.h"

#include <cmath>

#include "platform/base/held_back.h"
#include "platform/base/host_name.h"
#include "platform/httpclient/post_client.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;

// Windows waiting while the URL does not answer; older ones give way.
constexpr size_t kMaxPending = 5;

// Writes its own leading comma, so it must follow another member of the object. The key goes out
// unescaped. A value of 1.23456 becomes 1.235.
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

Result<std::unique_ptr<StatsReporter>> StatsReporter::Start(Settings settings, Stats& stats) {
  // Comes first so that a refused URL returns before a listener is registered; Stats offers no way
  // to remove one.
  auto made = httpclient::PostClient::Create(settings.url);
  if (!made) return Err("MetricsUrl: " + made.error().message);
  std::shared_ptr<httpclient::PostClient> client = std::move(*made);
  // Nothing is retried; failures are logged once a minute at most, with their count.
  auto failures = std::make_shared<HeldBack>(settings.report_every);
  auto queue =
      std::make_shared<PostQueue>(kMaxPending, [url = settings.url, failures](const Status& st) {
        if (st) return;
        if (auto n = failures->Occurred(Clock::now())) {
          log::Error("statistics to " + url + ": " + st.error().message + " (" +
                     std::to_string(*n) + " reports not delivered)");
        }
      });
  // Captures the queue and a copy of the host, not the reporter, so later windows still find a
  // live queue after the reporter is gone. Must stay ahead of the move of the queue below.
  stats.OnWindow(
      [queue, host = settings.host](const StatsWindow& w) { queue->Add(StatsJson(w, host)); });
  auto send = [client](const std::string& body, Clock::time_point deadline) {
    return client->Post("application/json", body, deadline);
  };
  return std::unique_ptr<StatsReporter>(
      new StatsReporter(Poster::Start(send, std::move(queue), settings.post_timeout)));
}

Result<std::unique_ptr<StatsReporter>> StatsReporter::Start(const config::RestConf& conf,
                                                            Stats& stats) {
  // Success with a null pointer: callers must check for it before using the reporter.
  if (conf.MetricsUrl.empty()) return std::unique_ptr<StatsReporter>();
  Settings s;
  s.url = conf.MetricsUrl;
  s.host = HostName();
  auto r = Start(std::move(s), stats);
  if (r) log::Info("statistics to " + conf.MetricsUrl + " once a minute");
  return r;
}

StatsReporter::~StatsReporter() = default;

// Call Stats::Stop first: it joins its thread only after the last window has gone through the
// listener, so that window is already in the queue when the poster is told to finish.
void StatsReporter::Stop(Clock::time_point deadline) { poster_->Stop(deadline); }

}  // namespace platform::http
