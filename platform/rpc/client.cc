#include "platform/rpc/client.h"

#include <google/protobuf/message.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "platform/base/clock.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/resilience/breaker.h"
#include "platform/rpc/discovery.h"
#include "platform/rpc/proto_json.h"
#include "platform/trace/recent.h"
#include "platform/trace/span.h"

namespace platform::rpc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSlowCall = std::chrono::milliseconds(500);
constexpr auto kDialWait = std::chrono::seconds(3);
constexpr size_t kMaxConns = 32;

std::string Join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::string GoQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// gRPC's own errors go to the service's error log; the rest is dropped.
void GrpcLog(gpr_log_func_args* args) {
  if (args->severity == GPR_LOG_SEVERITY_ERROR) log::Error(std::string("grpc: ") + args->message);
}

// One backend address: its channel and its load, an exponentially weighted average of
// latency times the calls in flight.
struct Conn {
  std::string addr;
  std::shared_ptr<grpc::Channel> channel;
  StubSlot stubs;
  std::atomic<int64_t> in_flight{0};
  std::atomic<int64_t> ewma_us{0};
  std::atomic<int64_t> requests{0};

  int64_t Load() const { return (ewma_us.load() + 1) * (in_flight.load() + 1); }
  void Observe(Clock::duration took) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    int64_t old = ewma_us.load();
    ewma_us.store(old == 0 ? us : (old * 9 + us) / 10);
  }
};

class ClientImpl : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(config::RpcClientConf conf, std::string target)
      : conf_(std::move(conf)), target_(std::move(target)) {}

  // Replaces the set of backend addresses, keeping the connections that remain.
  void SetAddresses(std::vector<std::string> addrs) {
    if (addrs.size() > kMaxConns) {
      std::shuffle(addrs.begin(), addrs.end(), rng_);
      addrs.resize(kMaxConns);
    }
    std::vector<std::shared_ptr<Conn>> next;
    std::lock_guard lk(conns_mu_);
    for (const auto& a : addrs) {
      std::shared_ptr<Conn> c;
      for (const auto& old : conns_) {
        if (old->addr == a) c = old;
      }
      if (!c) {
        c = std::make_shared<Conn>();
        c->addr = a;
        c->channel = Dial(a);
      }
      next.push_back(std::move(c));
    }
    conns_ = std::move(next);
    trace::RecordEvent("rpc " + target_ + ": backends [" + Join(addrs, ", ") + "]");
  }

  Status WaitReady(Clock::time_point deadline) {
    for (;;) {
      auto conns = Snapshot();
      for (const auto& c : conns) {
        if (c->channel->GetState(true) == GRPC_CHANNEL_READY) return {};
      }
      if (Clock::now() >= deadline) return Err("context deadline exceeded");
      for (const auto& c : conns) {
        c->channel->WaitForStateChange(
            c->channel->GetState(false),
            ToSystem(std::min(deadline, Clock::now() + std::chrono::milliseconds(50))));
      }
      if (conns.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void Invoke(const ContextPtr& ctx, const std::string& method,
              const google::protobuf::Message& request, const google::protobuf::Message& reply,
              Starter start, std::function<void(Status)> done) override {
    MethodState& ms = StateFor(method);
    resilience::Breaker& breaker = ms.breaker;
    auto begin = Clock::now();
    // Trace hook: the call's client span (1 of 3).
    auto span = trace::ClientSpan::Start(ctx.get(), method, ms.name);
    if (!breaker.Allow()) {
      Finish(ctx, ms, method, request, reply, begin, Err("circuit breaker is open"), -1);
      span.End(-1);  // trace hook (3 of 3): refused, never sent
      done(Err("circuit breaker is open"));
      return;
    }
    auto conn = Pick();
    if (!conn) {
      breaker.MarkFailure();
      Status err = Err("rpc error: code = Unavailable desc = no backend instance is available");
      Finish(ctx, ms, method, request, reply, begin, err, grpc::StatusCode::UNAVAILABLE);
      span.End(grpc::StatusCode::UNAVAILABLE);  // trace hook (3 of 3)
      done(err);
      return;
    }
    auto cctx = std::make_shared<grpc::ClientContext>();
    Clock::time_point deadline = ctx ? ctx->deadline() : Clock::time_point::max();
    if (conf_.Timeout > 0)
      deadline = std::min(deadline, begin + std::chrono::milliseconds(conf_.Timeout));
    if (deadline != Clock::time_point::max()) cctx->set_deadline(ToSystem(deadline));
    if (!conf_.App.empty() && !conf_.Token.empty()) {
      cctx->AddMetadata("app", conf_.App);
      cctx->AddMetadata("token", conf_.Token);
    }
    // Trace hook (2 of 3): the client span's id and the trace's sampled flag.
    if (!span.traceparent().empty()) cctx->AddMetadata("traceparent", span.traceparent());
    conn->in_flight++;
    conn->requests++;
    if (ctx) ctx->OnCancel([cctx] { cctx->TryCancel(); });
    auto self = shared_from_this();
    start(conn->channel, conn->stubs, cctx.get(),
          [self, ctx, cctx, conn, &ms, &method, &request, &reply, begin, span = std::move(span),
           done = std::move(done)](grpc::Status s) mutable {
            if (ctx) ctx->ClearOnCancel();
            conn->in_flight--;
            conn->Observe(Clock::now() - begin);
            auto code = s.error_code();
            bool failure =
                code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::INTERNAL ||
                code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DATA_LOSS;
            if (failure) {
              ms.breaker.MarkFailure();
            } else {
              ms.breaker.MarkSuccess();
            }
            Status result;
            if (!s.ok()) {
              result = Err("rpc error: code = " + CodeName(code) + " desc = " + s.error_message());
            }
            self->Finish(ctx, ms, method, request, reply, begin, result, code);
            span.End(code);  // trace hook (3 of 3): the call's status code
            done(std::move(result));
          });
    MaybeLogStats();
  }

  const std::string& target() const override { return target_; }

 private:
  std::shared_ptr<grpc::Channel> Dial(const std::string& addr) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // The client makes one attempt per call; gRPC's own retry machinery would only add
    // per-call buffering and bookkeeping (about 5% of the service's work per request).
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    return grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
  }

  std::vector<std::shared_ptr<Conn>> Snapshot() {
    std::lock_guard lk(conns_mu_);
    return conns_;
  }

  // Power of two choices over the ready connections (all of them when none is ready).
  std::shared_ptr<Conn> Pick() {
    std::lock_guard lk(conns_mu_);
    if (conns_.size() <= 1) return conns_.empty() ? nullptr : conns_[0];
    std::vector<std::shared_ptr<Conn>> ready;
    for (const auto& c : conns_) {
      if (c->channel->GetState(false) == GRPC_CHANNEL_READY) ready.push_back(c);
    }
    if (ready.empty()) {
      for (const auto& c : conns_) c->channel->GetState(true);  // kick reconnects
    }
    const auto& pool = ready.empty() ? conns_ : ready;
    if (pool.size() == 1) return pool[0];
    std::uniform_int_distribution<size_t> d(0, pool.size() - 1);
    size_t a = d(rng_), b = d(rng_);
    if (a == b) b = (a + 1) % pool.size();
    return pool[a]->Load() <= pool[b]->Load() ? pool[a] : pool[b];
  }

  // The call name and the breaker of one method (one breaker per call name).
  struct MethodState {
    explicit MethodState(std::string n) : name(std::move(n)) {}
    std::string name;
    resilience::Breaker breaker;
  };
  MethodState& StateFor(const std::string& method) {
    std::lock_guard lk(mu_);
    auto& s = methods_[method];
    if (!s) s = std::make_unique<MethodState>(CallName(target_, method));
    return *s;
  }

  void Finish(const ContextPtr& ctx, const MethodState& ms, const std::string& method,
              const google::protobuf::Message& request, const google::protobuf::Message& reply,
              Clock::time_point begin, const Status& result, int code) {
    auto took = Clock::now() - begin;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(took);
    const std::string& name = ms.name;
    auto fields = [&] {
      return log::Fields{ctx ? ctx->trace_id : "", ctx ? ctx->span_id : "", us};
    };
    if (!result) {
      std::string line =
          "fail - " + name + " - " + TextLine(request) + " - " + result.error().message;
      log::Info(line, fields());
      trace::RecordEvent(line);
    } else if (took > kSlowCall) {
      log::Slow(
          "[RPC] ok - slowcall - " + name + " - " + TextLine(request) + " - " + TextLine(reply),
          fields());
    }
    trace::RecordRequest(name + " " + std::to_string(us.count() / 1000) + "ms " +
                         (result ? "OK" : result.error().message));
    if (code >= 0) metrics::ObserveRpc(method, code, static_cast<double>(us.count()) / 1000.0);
  }

  void MaybeLogStats() {
    auto now = Clock::now().time_since_epoch().count();
    auto last = last_stat_.load();
    if (now - last < std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)).count())
      return;
    if (!last_stat_.compare_exchange_strong(last, now)) return;
    if (last == 0) return;  // the first minute starts now
    std::vector<std::string> parts;
    for (const auto& c : Snapshot()) {
      parts.push_back("conn: " + c->addr + ", load: " + std::to_string(c->Load()) +
                      ", reqs: " + std::to_string(c->requests.exchange(0)));
    }
    log::Stat("p2c - " + Join(parts, "; "));
  }

  config::RpcClientConf conf_;
  std::string target_;
  std::mutex mu_;        // guards methods_
  std::mutex conns_mu_;  // guards conns_ and rng_
  std::vector<std::shared_ptr<Conn>> conns_;
  std::unordered_map<std::string, std::unique_ptr<MethodState>> methods_;
  std::mt19937_64 rng_{std::random_device{}()};
  std::atomic<Clock::rep> last_stat_{0};
  std::unique_ptr<Discovery> discovery_;

  friend Result<std::shared_ptr<Client>> Client::Create(const config::RpcClientConf&);
};

}  // namespace

std::string CodeName(int code) {
  static const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < 17) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

std::string CallName(const std::string& target, const std::string& method) {
  std::string joined = target + "/" + method;
  std::string out;
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

Result<std::string> BuildTarget(const config::RpcClientConf& conf) {
  if (!conf.Endpoints.empty()) return "direct:///" + Join(conf.Endpoints, ",");
  if (!conf.Target.empty()) return conf.Target;
  if (conf.Etcd.Hosts.empty()) return Err("empty etcd hosts");
  if (conf.Etcd.Key.empty()) return Err("empty etcd key");
  return "discov://" + Join(conf.Etcd.Hosts, ",") + "/" + conf.Etcd.Key;
}

Result<std::shared_ptr<Client>> Client::Create(const config::RpcClientConf& conf) {
  static std::once_flag log_once;
  std::call_once(log_once, [] { gpr_set_log_function(GrpcLog); });
  auto target = BuildTarget(conf);
  if (!target) return target.error();
  auto client = std::make_shared<ClientImpl>(conf, *target);
  const std::string& t = *target;
  if (t.rfind("direct:///", 0) == 0) {
    std::vector<std::string> addrs;
    std::string rest = t.substr(10);
    size_t p = 0;
    while (p <= rest.size()) {
      size_t c = rest.find(',', p);
      if (c == std::string::npos) c = rest.size();
      if (c > p) addrs.push_back(rest.substr(p, c - p));
      p = c + 1;
    }
    client->SetAddresses(std::move(addrs));
  } else if (t.rfind("discov://", 0) == 0) {
    std::weak_ptr<ClientImpl> weak = client;
    auto d = Discovery::Start(conf.Etcd, [weak](std::vector<std::string> addrs) {
      if (auto c = weak.lock()) c->SetAddresses(std::move(addrs));
    });
    if (!d) return d.error();
    client->discovery_ = std::move(*d);
  } else {
    client->SetAddresses({t});  // gRPC resolves dns:///, ipv4: and the like itself
  }
  if (!conf.NonBlock) {
    if (auto st = client->WaitReady(Clock::now() + kDialWait); !st) {
      std::string service = t;
      size_t last = t.rfind('/');
      if (last != std::string::npos && last != 0 && last != t.size() - 1)
        service = t.substr(last + 1);
      return Err("rpc dial: " + t + ", error: " + st.error().message + ", make sure rpc service " +
                 GoQuote(service) + " is already started");
    }
  }
  return std::shared_ptr<Client>(client);
}

}  // namespace platform::rpc
