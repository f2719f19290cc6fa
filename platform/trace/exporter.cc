#include "platform/trace/exporter.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http/post_client.h"
#include "platform/log/log.h"
#include "platform/trace/jaeger_thrift.h"
#include "platform/trace/zipkin.h"

namespace platform::trace {
namespace {

using Clock = std::chrono::steady_clock;

std::string HostName() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

}  // namespace

struct Exporter::Impl {
  Settings s;
  std::shared_ptr<Tracer> tracer;
  std::unique_ptr<http::PostClient> client;
  bool jaeger = false;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool done = false;
  Clock::time_point flush_deadline;

  // Failures since the last report line.
  uint64_t lost_spans = 0, failed_batches = 0, dropped = 0;
  std::string last_error;
  std::optional<Clock::time_point> reported_at;

  bool Stopping() {
    std::lock_guard lk(mu);
    return stopping;
  }

  // A post's time limit; once stopping, never past the stop's deadline.
  Clock::time_point PostDeadline() {
    auto d = Clock::now() + s.post_timeout;
    std::lock_guard lk(mu);
    return stopping ? std::min(d, flush_deadline) : d;
  }

  void Send(std::vector<Span>& spans, Clock::time_point deadline) {
    std::string body =
        jaeger ? EncodeJaeger(spans, s.service, s.host) : EncodeZipkin(spans, s.service);
    auto st = client->Post(jaeger ? "application/x-thrift" : "application/json", body, deadline);
    if (!st) {
      lost_spans += spans.size();
      ++failed_batches;
      last_error = st.error().message;
    }
    spans.clear();
  }

  // One line a minute at most, and only when something was lost.
  void Report() {
    dropped += tracer->TakeDropped();
    if (lost_spans == 0 && dropped == 0) return;
    if (reported_at && Clock::now() - *reported_at < s.report_every) return;
    std::string line = "trace export to " + s.endpoint + ": ";
    if (failed_batches > 0) {
      line += last_error + "; " + std::to_string(lost_spans) + " spans in " +
              std::to_string(failed_batches) + " batches not delivered";
    }
    if (dropped > 0) {
      if (failed_batches > 0) line += ", ";
      line += std::to_string(dropped) + " spans dropped by a full queue";
    }
    log::Error(line);
    reported_at = Clock::now();
    lost_spans = failed_batches = dropped = 0;
  }

  void Run() {
    auto next = Clock::now() + s.interval;
    while (!Stopping()) {
      auto spans = tracer->Take(s.batch, next);
      bool full = spans.size() >= s.batch;
      if (!spans.empty()) Send(spans, PostDeadline());
      if (!full) next = Clock::now() + s.interval;
      Report();
    }
    // Flush what is queued, within the stop's deadline.
    Clock::time_point deadline;
    {
      std::lock_guard lk(mu);
      deadline = flush_deadline;
    }
    for (;;) {
      auto spans = tracer->Take(s.batch, Clock::now());
      if (spans.empty() || Clock::now() >= deadline) break;
      Send(spans, PostDeadline());
    }
    Report();
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  }
};

Result<std::unique_ptr<Exporter>> Exporter::Start(Settings settings,
                                                  std::shared_ptr<Tracer> tracer) {
  if (settings.batcher != "zipkin" && settings.batcher != "jaeger") {
    return Err("trace export: batcher " + settings.batcher + " is not zipkin or jaeger");
  }
  http::PostClient::Options opts;
  opts.ca_file = settings.ca_file;
  auto client = http::PostClient::Create(settings.endpoint, opts);
  if (!client) return Err("trace export: " + client.error().message);
  auto impl = std::make_shared<Impl>();
  impl->s = std::move(settings);
  impl->tracer = std::move(tracer);
  impl->client = std::move(*client);
  impl->jaeger = impl->s.batcher == "jaeger";
  std::thread([impl] { impl->Run(); }).detach();
  return std::unique_ptr<Exporter>(new Exporter(std::move(impl)));
}

Result<std::unique_ptr<Exporter>> Exporter::Start(const config::RestConf& conf,
                                                  std::shared_ptr<Tracer> tracer) {
  if (conf.Telemetry.Endpoint.empty()) return std::unique_ptr<Exporter>();
  Settings s;
  s.endpoint = conf.Telemetry.Endpoint;
  s.batcher = conf.Telemetry.Batcher;
  s.service = conf.Telemetry.Name.empty() ? conf.Name : conf.Telemetry.Name;
  s.host = HostName();
  auto e = Start(std::move(s), std::move(tracer));
  if (e) {
    char sampler[32];
    std::snprintf(sampler, sizeof sampler, "%g", conf.Telemetry.Sampler);
    log::Info("trace export to " + conf.Telemetry.Endpoint + " (" + conf.Telemetry.Batcher +
              "), sampler " + sampler);
  }
  return e;
}

Exporter::~Exporter() { Stop(Clock::now() + std::chrono::seconds(1)); }

void Exporter::Stop(Clock::time_point deadline) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->stopping) {
    impl_->stopping = true;
    impl_->flush_deadline = deadline;
  }
  lk.unlock();
  impl_->tracer->Wake();
  lk.lock();
  impl_->cv.wait_until(lk, deadline, [&] { return impl_->done; });
}

}  // namespace platform::trace
