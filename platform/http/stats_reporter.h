#pragma once

// Statistics to MetricsUrl: every window the statistics close (once a minute, and the
// last one at stop) is POSTed as one JSON object, from a thread of its own with a short
// time limit. Failures are logged once a minute at most; nothing is retried.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/poster.h"
#include "platform/base/result.h"
#include "platform/config/settings.h"
#include "platform/http/stats.h"

namespace platform::http {

class StatsReporter {
 public:
  struct Settings {
    std::string url;
    std::string host;  // this machine's name
    std::chrono::milliseconds post_timeout{5000};
    std::chrono::milliseconds report_every{60000};
  };

  // Starts the thread and listens to `stats`, which must outlive the reporter's use.
  // Errors: a URL that is not http(s).
  static Result<std::unique_ptr<StatsReporter>> Start(Settings settings, Stats& stats);
  // From the server settings: nothing (and no error) when MetricsUrl is empty.
  static Result<std::unique_ptr<StatsReporter>> Start(const config::RestConf& conf, Stats& stats);

  // Stops within a second.
  ~StatsReporter();
  // Posts the windows still waiting (the last one comes from Stats::Stop) and ends the
  // thread, by `deadline` at most.
  void Stop(std::chrono::steady_clock::time_point deadline);

 private:
  explicit StatsReporter(std::unique_ptr<Poster> poster) : poster_(std::move(poster)) {}
  std::unique_ptr<Poster> poster_;
};

// The JSON object posted for one window:
// {"name","host","time" (Unix seconds at the window's end),"seconds","total":{figures},
//  "routes":[{"method","path",figures}...]} where figures are "requests","drops","qps",
// "mean_ms","p50_ms","p90_ms","p99_ms","p999_ms","max_ms".
std::string StatsJson(const StatsWindow& w, std::string_view host);

}  // namespace platform::http
