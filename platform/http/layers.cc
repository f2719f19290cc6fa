#include "platform/http/layers.h"

#include <atomic>

#include "platform/http/layers/access_log.h"
#include "platform/http/layers/body_limit.h"
#include "platform/http/layers/breaker.h"
#include "platform/http/layers/max_conns.h"
#include "platform/http/layers/metrics.h"
#include "platform/http/layers/recover.h"
#include "platform/http/layers/shedding.h"
#include "platform/http/layers/time_limit.h"
#include "platform/http/layers/tracing.h"
#include "platform/http/stats.h"
#include "platform/resilience/breaker.h"
#include "platform/resilience/shedder.h"
#include "platform/trace/span.h"

namespace platform::http {

using layers::AccessLog;
using layers::BodyLimit;
using layers::BreakerLayer;
using layers::GzipDecode;
using layers::MaxConns;
using layers::Metrics;
using layers::Recover;
using layers::Shedding;
using layers::TimeLimit;
using layers::Tracing;

struct LayerState::Impl {
  Impl(const config::RestConf& c, RouteHooks h)
      : conf(c),
        hooks(std::move(h)),
        stats(std::make_shared<Stats>(c.Name)),
        tracer(
            std::make_shared<trace::Tracer>(c.Telemetry.Sampler, !c.Telemetry.Endpoint.empty())) {
    if (conf.Mode == "pro" && conf.CpuThreshold > 0) {
      cpu = std::make_unique<resilience::CpuSampler>();
      shedder = std::make_shared<resilience::Shedder>(*cpu, conf.CpuThreshold);
    }
  }
  config::RestConf conf;
  RouteHooks hooks;
  std::shared_ptr<std::atomic<int64_t>> in_flight = std::make_shared<std::atomic<int64_t>>(0);
  std::unique_ptr<resilience::CpuSampler> cpu;
  std::shared_ptr<resilience::Shedder> shedder;
  std::shared_ptr<Stats> stats;
  std::shared_ptr<trace::Tracer> tracer;
};

LayerState::LayerState(const config::RestConf& conf, RouteHooks hooks)
    : impl_(std::make_unique<Impl>(conf, std::move(hooks))) {}
LayerState::~LayerState() = default;

void LayerState::Stop() { impl_->stats->Stop(); }

std::shared_ptr<Stats> LayerState::stats() const { return impl_->stats; }
std::shared_ptr<trace::Tracer> LayerState::tracer() const { return impl_->tracer; }

std::vector<Layer> LayerState::ForRoute(const std::string& method, const std::string& path) {
  const auto& c = impl_->conf;
  std::vector<Layer> layers;
  // Outermost first; each line says why it stands where it does.
  // Tracing first, so every later line and the backend call carry the trace.
  layers.push_back(Tracing(impl_->tracer, path));
  // The access log sees every answer, the layers' own refusals included.
  layers.push_back(AccessLog(c.Verbose));
  // Metrics by path count refusals too.
  if (impl_->hooks.metrics) layers.push_back(Metrics(impl_->hooks.metrics, path));
  // The concurrency limit refuses before any more work is spent.
  if (c.MaxConns > 0) layers.push_back(MaxConns(impl_->in_flight, c.MaxConns));
  // The breaker counts what the inner layers answer, timeouts and faults included.
  layers.push_back(BreakerLayer(std::make_shared<resilience::Breaker>(), method + "://" + path));
  // Shedding by CPU load only in production mode.
  if (impl_->shedder) layers.push_back(Shedding(impl_->shedder));
  // The time limit bounds everything inside it, the body read included.
  if (c.Timeout > 0) layers.push_back(TimeLimit(std::chrono::milliseconds(c.Timeout)));
  // Faults inside become a 500 here, under the time limit, which answers instead once the
  // deadline has passed.
  layers.push_back(Recover());
  layers.push_back(Statistics(impl_->stats, method, path));
  // The declared length is checked before the body is read.
  layers.push_back(BodyLimit(c.MaxBytes));
  // Decoding needs the body read.
  layers.push_back(GzipDecode());
  // The request log, innermost, around the handler alone: it records only requests that
  // reached the handler, with the body as the handler left it, and records one whose
  // handler faulted before the fault catcher answers 500.
  if (impl_->hooks.request_log) layers.push_back(impl_->hooks.request_log);
  return layers;
}

}  // namespace platform::http
