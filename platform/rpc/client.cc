#include "platform/rpc/client.h"

#include <google/protobuf/message.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/etcd/grpc_log.h"
#include "platform/log/log.h"
#include "platform/rpc/balancer.h"
#include "platform/rpc/call.h"
#include "platform/rpc/call_log.h"
#include "platform/rpc/discovery.h"
#include "platform/rpc/h2_conn.h"
#include "platform/rpc/proto_json.h"
#include "platform/rpc/shared_state.h"
#include "platform/rpc/target.h"
#include "platform/rpc/thread_state.h"
#include "platform/rpc/thread_states.h"
#include "platform/rpc/utf8_fields.h"
#include "platform/trace/span.h"

namespace platform::rpc {
namespace {

constexpr auto kDialWait = std::chrono::seconds(3);

bool CountsAsFailure(int code) {
  return code == kDeadlineExceeded || code == kInternal || code == kUnavailable ||
         code == kDataLoss;
}

std::string GoQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class ClientImpl : public Client {
 public:
  explicit ClientImpl(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  using Client::Call;

  const MethodRef& Register(const std::string& path) override { return shared_->Register(path); }

  asio::awaitable<Status> Call(const ContextPtr& ctx, const MethodRef& m,
                               const google::protobuf::Message& request,
                               ReplyReader& reply) override {
    auto ex = co_await asio::this_coro::executor;
    ThreadState& ts = StateFor(shared_, ex);
    Clock& clock = *shared_->runtime.clock;
    auto begin = clock.Now();
    resilience::Breaker& breaker = m.breaker;
    // The call's client span; ended once below with the call's code.
    auto span = trace::ClientSpan::Start(ctx.get(), m.path, m.call_name);
    Status result;
    int code = kOk;
    if (!StringFieldsAreUtf8(request)) {
      // Refused here, as gRPC clients do: the backend would only answer Internal. Not an
      // outcome for the breaker: one client's bad text must not shut the method for all.
      result = RpcError(kInternal, "the request has a text field that is not UTF-8");
      code = kInternal;
    } else if (!breaker.Allow()) {
      // Not the backend's answer: an error without a gRPC status, which the span and the
      // metrics (outside the breaker) count as Unknown, as gRPC does.
      result = Err("circuit breaker is open");
      code = kUnknown;
    } else {
      CallState call;
      call.ts = &ts;
      call.method = &m;
      call.reply = &reply;
      call.begin = begin;
      call.ctx = ctx;
      size_t size = request.ByteSizeLong();
      call.frame.reserve(5 + size);
      AppendFramePrefix(call.frame, size);
      call.frame.resize(5 + size);
      request.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(call.frame.data() + 5));
      if (ctx) call.deadline = ctx->deadline();
      if (shared_->conf.Timeout > 0) {
        call.deadline =
            std::min(call.deadline, begin + std::chrono::milliseconds(shared_->conf.Timeout));
      }
      // The client span's id and the trace's sampled flag.
      call.traceparent = span.traceparent();
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
          [&call, &ts, &clock](auto handler) {
            call.slot = asio::get_associated_cancellation_slot(handler);
            call.handler.Set(std::move(handler));
            if (call.slot.is_connected()) {
              call.slot.assign([&call](asio::cancellation_type) {
                call.ts->Abort(call, kCanceled, "context canceled");
              });
            }
            if (call.ctx) {
              call.ctx->OnCancel([t = &ts, c = call.ctx.get()] { t->CancelCallsOf(c); });
            }
            if (call.ctx && call.ctx->cancelled()) {
              ts.Complete(call, RpcError(kCanceled, "context canceled"));
              return;
            }
            if (call.deadline <= clock.Now()) {
              ts.Complete(call, RpcError(kDeadlineExceeded, "Deadline Exceeded"));
              return;
            }
            ts.Begin(call);
          },
          asio::use_awaitable);
      if (ctx) ctx->ClearOnCancel();
      result = std::move(call.result);
      code = result ? kOk : result.error().CodeIn(ErrorDomain::kGrpcStatus, kUnknown);
      // Every call the breaker let through counts, with or without a stream: a backend
      // that cannot be reached fails calls with Unavailable before any stream starts.
      if (CountsAsFailure(code)) {
        breaker.MarkFailure();
      } else {
        breaker.MarkSuccess();
      }
    }
    span.End(code);
    auto end = clock.Now();
    RecordCall(shared_->observers.recent, ctx, m, request, reply, result, code, end - begin);
    MaybeLogBalancerStats(*shared_, end);
    co_return result;
  }

  const std::string& target() const override { return shared_->target; }

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Discovery> discovery_;
};

// Waits until `deadline` for any backend to be ready, on a private io_context: the io
// threads are not running yet at start-up.
Status WaitReady(const std::shared_ptr<Shared>& shared, TimePoint deadline) {
  asio::io_context io(1);
  ThreadState& ts = StateFor(shared, io.get_executor());
  Clock& clock = *shared->runtime.clock;
  ts.ConnectAll();
  while (clock.Now() < deadline) {
    if (ts.AnyReady()) return {};
    io.run_for(std::chrono::milliseconds(20));
    io.restart();
    ts.ConnectAll();  // addresses found by discovery since, and retries of failed ones
  }
  return Err("context deadline exceeded");
}

}  // namespace

bool MessageReader::Read(std::string& bytes) { return reply_.ParseFromString(bytes); }

std::string MessageReader::Text() const { return TextLine(reply_); }

asio::awaitable<Status> Client::Call(const ContextPtr& ctx, const MethodRef& method,
                                     const google::protobuf::Message& request,
                                     google::protobuf::Message& reply) {
  MessageReader reader(reply);
  co_return co_await Call(ctx, method, request, reader);
}

Result<std::shared_ptr<Client>> Client::Create(const config::RpcClientConf& conf,
                                               Observers observers, Runtime runtime) {
  etcd::RouteGrpcLogs();
  auto target = BuildTarget(conf);
  if (!target) return target.error();
  auto parsed = ParseTarget(*target);
  if (!parsed) return parsed.error();
  if (!runtime.clock) runtime.clock = SteadyClock();
  if (!runtime.connect) runtime.connect = NewH2Conn;
  auto shared = std::make_shared<Shared>(conf, *target, observers, std::move(runtime));
  auto client = std::make_shared<ClientImpl>(shared);
  if (parsed->discovery) {
    // A target written as "discov://hosts/key" names the members and the key; the Etcd
    // section, when given, adds the account and TLS.
    config::EtcdConf etcd = conf.Etcd;
    if (!conf.Target.empty()) {
      etcd.Hosts = parsed->etcd_hosts;
      etcd.Key = parsed->etcd_key;
    }
    std::weak_ptr<Shared> weak = shared;
    auto d = Discovery::Start(etcd, [weak](std::vector<std::string> texts) {
      auto s = weak.lock();
      if (!s) return;
      std::vector<Address> addrs;
      for (const auto& t : texts) {
        auto a = ParseHostPort(t);
        if (a) {
          addrs.push_back(std::move(*a));
        } else {
          log::Error("discovery: " + a.error().message);
        }
      }
      s->SetAddresses(std::move(addrs));
    });
    if (!d) return d.error();
    client->discovery_ = std::move(*d);
  } else {
    shared->SetAddresses(std::move(parsed->addresses));
  }
  if (!conf.NonBlock) {
    if (auto st = WaitReady(shared, shared->runtime.clock->Now() + kDialWait); !st) {
      const std::string& t = *target;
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
