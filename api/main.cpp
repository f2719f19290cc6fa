// The main sequence: wiring only. Everything below returns its errors; main alone decides
// what is written for them and ends the process.

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

#include "api/init/init.h"
#include "api/internal/handler/routes.h"
#include "api/internal/svc/service_context.h"
#include "common/conv.h"
#include "common/requestlog.h"
#include "common/requestlog_layer.h"
#include "gateway/core/node/node.h"
#include "platform/base/file_limit.h"
#include "platform/http/listener.h"
#include "platform/http/mux.h"
#include "platform/http/rest_server.h"
#include "platform/http/stats_reporter.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/profiling/debug.h"
#include "platform/profiling/recent_calls.h"
#include "platform/rpc/client.h"
#include "platform/trace/exporter.h"
#include "rpc/tnbase/tnbase.h"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace log = platform::log;

// How long a stop waits for the requests in progress before it cuts them.
constexpr auto kDrainTime = std::chrono::seconds(5);
// How long it then waits for the request log's last saves.
constexpr auto kFlushTime = std::chrono::seconds(5);

[[noreturn]] void Exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);  // the io threads are not joined: whatever still runs has had its time
}

// Runs an io context until it runs out of work; a fault that escapes a handler is
// logged and the context goes on serving the rest.
void Run(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log::Error(std::string("io thread: unexpected fault: ") + e.what());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Start-up refusals end the process through `return`, as the exit of a library would:
  // what the process holds is destroyed on the way out.
  auto args = init::ParseCommandLine(argc, argv);
  if (!args) {
    std::fputs(args.error().message.c_str(), stderr);
    return args.error().CodeIn(platform::ErrorDomain::kExitStatus, 1);
  }
  auto loaded = init::Initialize(std::move(*args));
  if (!loaded) {
    log::StdLog(loaded.error().message);
    return loaded.error().CodeIn(platform::ErrorDomain::kExitStatus, 1);
  }
  // What start-up read and set up, held here for the life of the process.
  const init::Loaded& in = *loaded;
  const config::Config& c = in.C;
  if (auto files = platform::RaiseFileLimit()) {
    log::Info("open files limit: " + std::to_string(files->soft));
  } else {
    log::Error("open files limit: " + files.error().message);
  }

  unsigned threads =
      in.Args.Threads ? in.Args.Threads : std::max(2u, std::thread::hardware_concurrency());
  asio::io_context io(1);
  // API connections are spread over single-threaded contexts (the first is `io`, which
  // also serves everything else): one thread per context means no lock handoffs between
  // io threads on every post, timer and socket operation.
  std::vector<std::unique_ptr<asio::io_context>> extra;
  std::vector<asio::any_io_executor> spread{io.get_executor()};
  for (unsigned i = 1; i < threads; ++i) {
    extra.push_back(std::make_unique<asio::io_context>(1));
    spread.push_back(extra.back()->get_executor());
  }
  // What lives as long as the process, built here and handed to whoever uses it: the
  // handlers of the side listeners, the recent backend calls their pages show, the
  // metrics registry (only with a metrics listener) and the request-log recorder.
  platform::profiling::RecentCalls recent;
  http::Mux mux;
  platform::profiling::RegisterDebugHandlers(mux, recent);
  std::unique_ptr<platform::metrics::Registry> metrics;
  if (!c.Rest.Prometheus.Host.empty()) metrics = std::make_unique<platform::metrics::Registry>();
  common::Recorder recorder(in.MgoLog, metrics.get());

  // 1. The profiling listener.
  http::Listener pprof(io, mux);
  log::Info("Starting pprof agent at 0.0.0.0:6060");
  if (auto st = pprof.Listen("0.0.0.0", 6060); !st) log::Error(st.error().message);

  // Registration with the gateway; any failure ends start-up.
  auto gateway = node::NewNode(c.Gateway.Etcd, c.Gateway.User, c.Gateway.Pass);
  if (!gateway) {
    log::StdLog("Error: cannot connect to etcd: " + gateway.error().message);
    Exit(1);
  }
  auto stop_gateway = gateway->Register(c.Gateway.ServerCode,
                                        common::InterfaceToStr(common::Any::Int(c.Rest.Port)));
  if (!stop_gateway) {
    std::fprintf(stderr, "%s\n", stop_gateway.error().message.c_str());
    Exit(1);
  }

  // 2. The side listener on every interface.
  http::Listener side(io, mux);
  if (auto st = http::CheckConfiguredPort("", c.Webrpcport);
      !st || !(st = side.Listen("", c.Webrpcport))) {
    log::StdLog("ListenAndServe:  " + st.error().message);
  }

  // The backend client.
  auto cli = platform::rpc::Client::Create(c.TnBase, {metrics.get(), &recent});
  if (!cli) {
    log::StdLog(cli.error().message);
    Exit(1);
  }

  // 3. The shared context. The routes hold it by reference; made before the server, it is
  // destroyed after the server has drained.
  svc::ServiceContext ctx{tnbase::NewTnbase(*cli)};

  // 4. The HTTP server and what it sets up, the logger first: from here on the Log
  // section's encoding and time format apply (all of it when the logs file had no levels).
  if (auto st = init::SetUpServerLogger(c); !st) {
    log::StdLog(st.error().message);
    Exit(1);
  }
  std::unique_ptr<http::Listener> metrics_listener;
  if (metrics) {
    mux.Handle(c.Rest.Prometheus.Path,
               [&registry = *metrics](http::ExchangePtr) -> asio::awaitable<http::Response> {
                 co_return http::Reply(http::bhttp::status::ok, registry.Serialize(),
                                       "text/plain; version=0.0.4; charset=utf-8");
               });
    std::string addr = c.Rest.Prometheus.Host + ":" + std::to_string(c.Rest.Prometheus.Port);
    log::Info("Starting prometheus agent at " + addr);
    metrics_listener = std::make_unique<http::Listener>(io, mux);
    const auto& p = c.Rest.Prometheus;
    if (auto st = http::CheckConfiguredPort(p.Host, p.Port);
        !st || !(st = metrics_listener->Listen(p.Host, p.Port))) {
      log::Error(st.error().message);
    }
  }
  // Every route's layers end with the request-log middleware, around the handler.
  http::RestServer server(io, c.Rest,
                          {.metrics = metrics.get(),
                           .request_log = common::MgoLogMiddleware(recorder, c.MgoLogsName,
                                                                   in.ExcludeUrl, c.MgoLogsCount)});
  server.SpreadConnections(spread);
  // Trace export and statistics to MetricsUrl, each on a thread of its own when set.
  auto exporter = platform::trace::Exporter::Start(c.Rest, server.tracer());
  auto reporter = http::StatsReporter::Start(c.Rest, *server.stats());
  if (!exporter || !reporter) {
    log::StdLog(!exporter ? exporter.error().message : reporter.error().message);
    Exit(1);
  }

  // 5. From here on every way out stops the server. The routes.
  handler::RegisterHandlers(server, ctx);

  // 6. The banner, before listening.
  std::printf("Starting server at %s:%lld...\n", c.Rest.Host.c_str(),
              static_cast<long long>(c.Rest.Port));
  std::fflush(stdout);

  // 7. Signals: the first SIGINT or SIGTERM stops the service.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  std::promise<void> stop;
  signals.async_wait([&stop](const boost::system::error_code& ec, int) {
    if (!ec) stop.set_value();
  });

  // 8. Serve.
  if (auto st = http::CheckConfiguredPort(c.Rest.Host, c.Rest.Port);
      !st || !(st = server.Start())) {
    log::Error(st.error().message);
    log::Close();
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    Exit(1);
  }
  std::vector<std::thread> pool;
  pool.emplace_back([&io] { Run(io); });
  for (auto& x : extra) {
    pool.emplace_back([&x] {
      auto work = asio::make_work_guard(*x);
      Run(*x);
    });
  }
  stop.get_future().wait();

  // 9. Stop: the gateway entry goes first, so that no new traffic is sent here. The server
  // then drains: it stops accepting, closes idle connections and answers the requests in
  // progress (with Connection: close) for up to kDrainTime, cutting the rest. Every
  // answered request has its document buffered by then, and the buffers are saved
  // rather than lost; then the logs close.
  (*stop_gateway)();
  server.Shutdown(std::chrono::steady_clock::now() + kDrainTime);
  recorder.Flush(std::chrono::steady_clock::now() + kFlushTime);
  // The spans still queued and the last statistics go out, within a few seconds.
  auto sent_by = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  if (*exporter) (*exporter)->Stop(sent_by);
  if (*reporter) (*reporter)->Stop(sent_by);
  log::Close();
  Exit(0);
}
