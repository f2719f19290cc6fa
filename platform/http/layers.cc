#include "platform/http/layers.h"

#include <zlib.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <optional>

#include "platform/http/request_parser.h"
#include "platform/http/stats.h"
#include "platform/metrics/metrics.h"
#include "platform/resilience/breaker.h"
#include "platform/resilience/shedder.h"
#include "platform/trace/span.h"

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSlowThreshold = std::chrono::milliseconds(500);
constexpr size_t kDumpLimit = 1024;
// A gzip body inflates to at most this much; the binding reads no more anyway.
constexpr size_t kMaxInflated = 8388608;

std::string Header(const Request& req, bhttp::field f) { return std::string(req[f]); }

std::string RemoteAddr(const Exchange& ex) {
  auto fwd = ex.req["X-Forwarded-For"];
  return fwd.empty() ? ex.peer : std::string(fwd);
}

std::string Dump(const Request& req) {
  std::string d = std::string(req.method_string()) + " " + std::string(req.target()) + " HTTP/" +
                  std::to_string(req.version() / 10) + "." + std::to_string(req.version() % 10) +
                  "\r\n";
  for (const auto& h : req) {
    d += std::string(h.name_string()) + ": " + std::string(h.value()) + "\r\n";
  }
  d += "\r\n" + req.body();
  if (d.size() > kDumpLimit) d.resize(kDumpLimit);
  return d;
}

std::string Millis(Clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fms", std::chrono::duration<double, std::milli>(d).count());
  return buf;
}

// Tracing: a trace per request (joined from an incoming W3C traceparent, whose sampled
// flag is followed) and its server span; the trace reaches the logic's logger and the
// backend call, and the span is recorded when the trace is sampled and exported.
Layer Tracing(std::shared_ptr<trace::Tracer> tracer, std::string route) {
  return [tracer, route](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    trace::ServerSpan span(*tracer, *ex->ctx, ex->req["traceparent"]);
    ex->logger = log::Logger(ex->ctx->trace_id, ex->ctx->span_id);
    Response res = co_await next(ex);
    span.End(route, ex->req.method_string(), static_cast<int>(res.result_int()), ex->peer);
    co_return res;
  };
}

Layer AccessLog(bool verbose) {
  return [verbose](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    auto start = Clock::now();
    Response res = co_await next(ex);
    auto took = Clock::now() - start;
    int code = static_cast<int>(res.result_int());
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(took);
    // Lines nobody will read are not composed.
    if (code >= 500 || log::InfoEnabled()) {
      std::string line = "[HTTP] " + std::string(ex->req.method_string()) + " - " +
                         std::to_string(code) + " - " + std::string(ex->req.target()) + " - " +
                         RemoteAddr(*ex) + " - " + Header(ex->req, bhttp::field::user_agent);
      if (verbose) {
        line += "\n" + Dump(ex->req) + "\n" + res.body().substr(0, kDumpLimit);
      }
      if (code >= 500) {
        if (!verbose) line += "\n" + Dump(ex->req);
        log::Error(line, {ex->logger.trace(), ex->logger.span(), us});
      } else {
        log::Info(line, {ex->logger.trace(), ex->logger.span(), us});
      }
    }
    if (took > kSlowThreshold) {
      ex->logger.Slow("[HTTP] " + std::string(ex->req.method_string()) + " - " +
                          std::string(ex->req.target()) + " - " + RemoteAddr(*ex) + " - slowcall(" +
                          Millis(took) + ")",
                      us);
    }
    co_return res;
  };
}

Layer Metrics(metrics::Registry* registry, std::string path) {
  return [registry, path](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    auto start = Clock::now();
    Response res = co_await next(ex);
    registry->ObserveHttp(path, static_cast<int>(res.result_int()),
                          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    co_return res;
  };
}

Layer MaxConns(std::shared_ptr<std::atomic<int64_t>> in_flight, int64_t limit) {
  return [in_flight, limit](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    if (in_flight->fetch_add(1) >= limit) {
      in_flight->fetch_sub(1);
      log::Error("concurrent connections over " + std::to_string(limit) +
                 ", rejected with code 503");
      co_return EmptyReply(bhttp::status::service_unavailable);
    }
    struct Release {
      std::atomic<int64_t>* n;
      ~Release() { n->fetch_sub(1); }
    } release{in_flight.get()};
    co_return co_await next(ex);
  };
}

Layer BreakerLayer(std::shared_ptr<resilience::Breaker> breaker, std::string name) {
  return [breaker, name](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    if (!breaker->Allow()) {
      log::Error("[http] dropped, " + name);
      co_return EmptyReply(bhttp::status::service_unavailable);
    }
    Response res = co_await next(ex);
    // An answer the client brought on itself (a body too slow to arrive, a departure)
    // says nothing of the route's health.
    if (ex->client_fault) co_return res;
    if (res.result_int() >= 500) {
      breaker->MarkFailure();
    } else {
      breaker->MarkSuccess();
    }
    co_return res;
  };
}

Layer Shedding(std::shared_ptr<resilience::Shedder> shedder) {
  return [shedder](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    if (!shedder->Allow()) {
      log::Error("[http] dropped, " + std::string(ex->req.target()) + " - " + RemoteAddr(*ex) +
                 " - " + Header(ex->req, bhttp::field::user_agent));
      co_return EmptyReply(bhttp::status::service_unavailable);
    }
    struct Done {
      resilience::Shedder* s;
      ~Done() { s->Done(); }
    } done{shedder.get()};
    co_return co_await next(ex);
  };
}

// The inner layers run on a coroutine of their own; when the limit passes first, or the
// client leaves first, the client is answered at once, the request's context is
// cancelled, and the inner reply, when it comes, is dropped.
Layer TimeLimit(std::chrono::milliseconds limit) {
  return [limit](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    auto exec = co_await asio::this_coro::executor;
    struct Race {
      explicit Race(const asio::any_io_executor& e) : timer(e) {}
      asio::steady_timer timer;
      std::optional<Response> res;
      std::exception_ptr fault;
      bool done = false;
    };
    auto race = std::make_shared<Race>(exec);
    race->timer.expires_after(limit);
    ex->ctx->set_deadline(Clock::now() + limit);
    ex->on_client_left = [race] { race->timer.cancel(); };
    asio::co_spawn(
        exec,
        [race, ex, &next]() -> asio::awaitable<void> {
          try {
            race->res = co_await next(ex);
          } catch (...) {
            race->fault = std::current_exception();
          }
          race->done = true;
          race->timer.cancel();
        },
        asio::detached);
    // The inner layers may have finished already, before any wait began.
    if (!race->done && !ex->client_left) {
      co_await race->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    ex->on_client_left = nullptr;
    // Once the client has gone no reply reaches it, whichever finished first: a backend
    // call cut short by the departure must not be logged as answered.
    if (race->done && !ex->client_left) {
      if (race->fault) std::rethrow_exception(race->fault);
      co_return std::move(*race->res);
    }
    ex->ctx->Cancel();
    ex->close_after = true;  // the inner layers may still be reading this connection
    bool gone = ex->client_left || (ex->client_gone && ex->client_gone());
    // A limit passed while the client was still sending its body is the client's delay.
    ex->client_fault = gone || ex->body_pending;
    co_return Reply(static_cast<bhttp::status>(gone ? 499 : 503), "Request Timeout");
  };
}

Layer Recover() {
  return [](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    std::string fault;
    try {
      co_return co_await next(ex);
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown fault";
    }
    ex->logger.Error(std::string(ex->req.target()) + "[" + fault + "]\n" + Dump(ex->req));
    co_return EmptyReply(bhttp::status::internal_server_error);
  };
}

// Refuses a declared length above the limit, then reads the body into memory, refusing
// it as soon as the bytes read pass the limit (chunked bodies declare no length). With
// no limit set, the in-memory cap still holds.
Layer BodyLimit(int64_t max_bytes) {
  uint64_t limit = max_bytes > 0
                       ? std::min<uint64_t>(static_cast<uint64_t>(max_bytes), kMaxBodyBytes)
                       : kMaxBodyBytes;
  return [max_bytes, limit](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    if (max_bytes > 0 && DeclaredLength(ex->req) > max_bytes) {
      ex->close_after = true;  // the body stays unread
      co_return EmptyReply(bhttp::status::payload_too_large);
    }
    if (auto st = co_await ex->read_body(limit); !st) {
      ex->close_after = true;
      // The time limit has answered, or the client has gone, while the body was still on
      // its way: no one waits for this answer, but the request was routed and must still
      // leave its record, so the inner layers run on what arrived (the context is
      // cancelled, so no backend call goes out).
      if (st.error().code != 413 && ex->ctx->cancelled()) co_return co_await next(ex);
      co_return EmptyReply(st.error().code == 413 ? bhttp::status::payload_too_large
                                                  : bhttp::status::bad_request);
    }
    co_return co_await next(ex);
  };
}

Layer GzipDecode() {
  return [](ExchangePtr ex, const Handler& next) -> asio::awaitable<Response> {
    if (ex->req[bhttp::field::content_encoding].find("gzip") != std::string_view::npos) {
      auto plain = Gunzip(ex->req.body(), kMaxInflated);
      if (!plain) co_return EmptyReply(bhttp::status::bad_request);
      ex->req.body() = std::move(*plain);
    }
    co_return co_await next(ex);
  };
}

}  // namespace

Result<std::string> Gunzip(const std::string& in, size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Err("gzip: init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END && out.size() < limit) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Err("gzip: invalid data");
    }
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return Err("gzip: unexpected EOF");
    }
  }
  inflateEnd(&zs);
  if (out.size() > limit) out.resize(limit);
  return out;
}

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
  // Faults inside become a 500 here, within the time limit's own coroutine.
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
