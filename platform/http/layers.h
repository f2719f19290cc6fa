#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/config/settings.h"
#include "platform/http/layers/gzip_decode.h"
#include "platform/http/types.h"

namespace platform::trace {
class Tracer;
}

namespace platform::metrics {
class Registry;
}

namespace platform::http {

class Stats;

// What the server's owner adds to every route's layers.
struct RouteHooks {
  metrics::Registry* metrics = nullptr;  // per-path metrics, when given
  Layer request_log;                     // the request-log middleware, when given
};

// The frame's per-route layers (each in platform/http/layers/), built from the server
// settings and the hooks and put in their order, with the state they share: the
// concurrency count, the CPU sampler, the statistics.
class LayerState {
 public:
  LayerState(const config::RestConf& conf, RouteHooks hooks);
  ~LayerState();

  // A route's layers, outermost first.
  std::vector<Layer> ForRoute(const std::string& method, const std::string& path);
  void Stop();

  // The per-route statistics (for the report to MetricsUrl) and the tracer whose spans
  // the exporter sends.
  std::shared_ptr<Stats> stats() const;
  std::shared_ptr<trace::Tracer> tracer() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Exposed for tests: inflates a gzip body, at most `limit` bytes of output.
using layers::Gunzip;

}  // namespace platform::http
