/*
 * Sends the tracer's queued spans to an HTTP endpoint as Jaeger Thrift or Zipkin bodies. Start
 * checks the settings and joins a PostClient, which does the posting, with a SpanSource, which
 * supplies the bodies and takes the outcomes, under one Poster. Sent carries only a status and is
 * charged to the body Next gave last, so the outcome of one body must arrive before the next is
 * taken.
 */
#include "platform/trace/exporter.h"

#include <cstdio>
#include <optional>

#include "platform/base/held_back.h"
#include "platform/base/host_name.h"
#include "platform/httpclient/post_client.h"
#include "platform/log/log.h"
#include "platform/trace/jaeger_thrift.h"
#include "platform/trace/zipkin.h"

namespace platform::trace {
namespace {

using Clock = std::chrono::steady_clock;

// The spans of the tracer's queue, in batches: a batch goes when it is full or a second
// after the last one. Failures and drops are counted and logged once a minute at most.
class SpanSource : public Poster::Source {
 public:
  SpanSource(Exporter::Settings s, std::shared_ptr<Tracer> tracer)
      : s_(std::move(s)), tracer_(std::move(tracer)), report_(s_.report_every) {}

  std::optional<std::string> Next(bool stopping) override {
    if (!stopping) Report();  // once stopping, at the end
    std::vector<Span> spans;
    if (stopping) {
      // A deadline of now, so that stopping does not wait out another interval.
      spans = tracer_->Take(s_.batch, Clock::now());
    } else {
      // The next batch is due an interval after the last one that was not full.
      if (!full_) next_ = Clock::now() + s_.interval;
      spans = tracer_->Take(s_.batch, next_);
      // A full batch leaves next_ alone so that a backlog drains quickly. With an interval of 1 s
      // and next_ at 11 s, a batch filled at 10.2 s is followed by another Take still due at 11 s;
      // the first batch that is not full lets the next call set a new time.
      full_ = spans.size() >= s_.batch;
    }
    if (spans.empty()) return std::nullopt;
    sent_spans_ = spans.size();
    return jaeger() ? EncodeJaeger(spans, s_.service, s_.host) : EncodeZipkin(spans, s_.service);
  }

  void Wake() override { tracer_->Wake(); }

  // Spans of a failed batch are counted as lost and not put back in the queue. Only the latest
  // error text is kept for the report line.
  void Sent(const Status& st) override {
    if (st) return;
    lost_spans_ += sent_spans_;
    ++failed_batches_;
    last_error_ = st.error().message;
    report_.Count();
  }

  void Finished() override { Report(); }

  bool jaeger() const { return s_.batcher == "jaeger"; }

 private:
  // One line a minute at most, and only when something was lost.
  void Report() {
    uint64_t dropped = tracer_->TakeDropped();
    // Added up across calls, because a call that is not yet due returns without logging. The
    // totals go back to zero only once a line has been written.
    dropped_ += dropped;
    report_.Count(static_cast<int64_t>(dropped));
    if (!report_.Due(Clock::now())) return;
    // Two failed batches of 100 and 40 spans plus 7 drops read "<last error>; 140 spans in 2
    // batches not delivered, 7 spans dropped by a full queue".
    std::string line = "trace export to " + s_.endpoint + ": ";
    if (failed_batches_ > 0) {
      line += last_error_ + "; " + std::to_string(lost_spans_) + " spans in " +
              std::to_string(failed_batches_) + " batches not delivered";
    }
    if (dropped_ > 0) {
      if (failed_batches_ > 0) line += ", ";
      line += std::to_string(dropped_) + " spans dropped by a full queue";
    }
    log::Error(line);
    lost_spans_ = failed_batches_ = dropped_ = 0;
  }

  const Exporter::Settings s_;
  const std::shared_ptr<Tracer> tracer_;
  // Needs no initial value: full_ starts false, so Next sets it before the first use.
  Clock::time_point next_;
  bool full_ = false;
  size_t sent_spans_ = 0;  // in the body Next gave last
  // Failures since the last report line.
  HeldBack report_;
  uint64_t lost_spans_ = 0, failed_batches_ = 0, dropped_ = 0;
  std::string last_error_;
};

}  // namespace

Result<std::unique_ptr<Exporter>> Exporter::Start(Settings settings,
                                                  std::shared_ptr<Tracer> tracer) {
  // Checked here because SpanSource treats whatever is not "jaeger" as Zipkin.
  if (settings.batcher != "zipkin" && settings.batcher != "jaeger") {
    return Err("trace export: batcher " + settings.batcher + " is not zipkin or jaeger");
  }
  httpclient::PostClient::Options opts;
  opts.ca_file = settings.ca_file;
  auto made = httpclient::PostClient::Create(settings.endpoint, opts);
  if (!made) return Err("trace export: " + made.error().message);
  std::shared_ptr<httpclient::PostClient> client = std::move(*made);
  // Copied out before `settings` is moved into the source below.
  auto timeout = settings.post_timeout;
  auto source = std::make_shared<SpanSource>(std::move(settings), std::move(tracer));
  // Must match the encoding Next chooses, hence the same jaeger() test. The lambda may keep the
  // bare pointer, as string literals last as long as the program.
  const char* type = source->jaeger() ? "application/x-thrift" : "application/json";
  auto send = [client, type](const std::string& body, Clock::time_point deadline) {
    return client->Post(type, body, deadline);
  };
  return std::unique_ptr<Exporter>(new Exporter(Poster::Start(send, std::move(source), timeout)));
}

Result<std::unique_ptr<Exporter>> Exporter::Start(const config::RestConf& conf,
                                                  std::shared_ptr<Tracer> tracer) {
  // No endpoint means no export: the result is a success holding a null pointer, so callers must
  // test the pointer as well as the result.
  if (conf.Telemetry.Endpoint.empty()) return std::unique_ptr<Exporter>();
  Settings s;
  s.endpoint = conf.Telemetry.Endpoint;
  s.batcher = conf.Telemetry.Batcher;
  s.service = conf.Telemetry.Name.empty() ? conf.Name : conf.Telemetry.Name;
  s.host = HostName();
  auto e = Start(std::move(s), std::move(tracer));
  if (e) {
    char sampler[32];
    // "%g" writes 0.25 as "0.25", where std::to_string would give "0.250000".
    std::snprintf(sampler, sizeof sampler, "%g", conf.Telemetry.Sampler);
    log::Info("trace export to " + conf.Telemetry.Endpoint + " (" + conf.Telemetry.Batcher +
              "), sampler " + sampler);
  }
  return e;
}

Exporter::~Exporter() = default;

void Exporter::Stop(Clock::time_point deadline) { poster_->Stop(deadline); }

}  // namespace platform::trace
