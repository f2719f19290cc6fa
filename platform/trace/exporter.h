#pragma once

// Trace export: a thread of its own takes finished spans from the tracer's queue and
// POSTs them to the collector in batches, at most every second or every 512 spans, as
// Zipkin v2 JSON or as a Jaeger Thrift batch. Requests never wait for it: a collector
// that is down or slow only makes the queue fill and drop (counted); failures are
// logged once a minute at most.

#include <chrono>
#include <memory>
#include <string>

#include "platform/base/poster.h"
#include "platform/base/result.h"
#include "platform/config/settings.h"
#include "platform/trace/span.h"

namespace platform::trace {

class Exporter {
 public:
  struct Settings {
    std::string endpoint;  // http:// or https:// URL of the collector
    std::string batcher;   // "zipkin" or "jaeger"
    std::string service;   // the name spans are reported under
    std::string host;      // this machine's name, for Jaeger's process tags
    std::string ca_file;   // trusted roots for https; empty: the system's
    size_t batch = 512;
    std::chrono::milliseconds interval{1000};
    std::chrono::milliseconds post_timeout{5000};
    std::chrono::milliseconds report_every{60000};
  };

  // Starts the thread. Errors: an endpoint that is not an http(s) URL, another batcher.
  static Result<std::unique_ptr<Exporter>> Start(Settings settings, std::shared_ptr<Tracer> tracer);
  // From the server settings: nothing (and no error) when Telemetry.Endpoint is empty;
  // the service name is Telemetry.Name, else Name.
  static Result<std::unique_ptr<Exporter>> Start(const config::RestConf& conf,
                                                 std::shared_ptr<Tracer> tracer);

  // Stops within a second.
  ~Exporter();
  // Sends what is queued and ends the thread, by `deadline` at most: a thread still
  // busy then is left to finish by itself.
  void Stop(std::chrono::steady_clock::time_point deadline);

 private:
  explicit Exporter(std::unique_ptr<Poster> poster) : poster_(std::move(poster)) {}
  std::unique_ptr<Poster> poster_;
};

}  // namespace platform::trace
