#pragma once

// The RPC client: unary gRPC calls over our own HTTP/2 connections, with target choice,
// power-of-two-choices balancing, a per-call deadline, a breaker per call name, trace
// propagation, call logs and metrics.
//
// A call starts, runs and completes on the io thread of the coroutine that awaits it:
// each thread (each single-threaded io_context) keeps its own connections to every
// backend address, made on its first call, and its own balancer figures. The breakers are
// the process's, one per method, shared by the threads without a lock. Nothing on a
// call's path posts to another thread or waits for one (the recent-call record it adds to
// has a shard per thread).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/config/settings.h"
#include "platform/metrics/metrics.h"
#include "platform/resilience/breaker.h"
#include "platform/rpc/call_journal.h"
#include "platform/rpc/clock.h"
#include "platform/rpc/conn.h"
#include "platform/rpc/grpc_reply.h"

namespace google::protobuf {
class Message;
}

namespace platform::rpc {

// One method the client calls, registered before the first call. It owns the texts the
// logs and metrics use, so they live as long as the client, and the method's breaker.
struct MethodRef {
  MethodRef(std::string path, std::string call_name, size_t index, metrics::Registry* metrics,
            resilience::Clock clock)
      : path(std::move(path)),
        call_name(std::move(call_name)),
        index(index),
        series(metrics, metrics::Series::Of::kRpcMethod, this->path),
        breaker(std::move(clock)) {}
  const std::string path;       // "/tncol.tnbase/List"
  const std::string call_name;  // target and path joined, for logs
  const size_t index;
  metrics::Series series;
  // One per call name for the whole process: every io thread's calls of the method count
  // in it and are refused by it alike.
  mutable resilience::Breaker breaker;
};

// Where the client reports its calls besides its logs; each is optional and must outlive
// the client.
struct Observers {
  metrics::Registry* metrics = nullptr;
  CallJournal* recent = nullptr;  // the pages of recent calls and events
};

// What the client reads the time from and makes its connections with; empty members mean
// the steady clock and HTTP/2 connections. Tests put a manual clock and scripted
// connections here.
struct Runtime {
  std::shared_ptr<Clock> clock;
  ConnFactory connect;
};

// What a call does with the reply message's bytes.
class ReplyReader {
 public:
  // The bytes of the reply of a call that succeeded, which may be taken (moved from);
  // false when they do not decode as the method's reply, which fails the call.
  virtual bool Read(std::string& bytes) = 0;
  // The reply in the text format, for the slow-call line; only after a Read that succeeded.
  virtual std::string Text() const = 0;

 protected:
  ~ReplyReader() = default;
};

// Parses the reply into a message.
class MessageReader final : public ReplyReader {
 public:
  explicit MessageReader(google::protobuf::Message& reply) : reply_(reply) {}
  bool Read(std::string& bytes) override;
  std::string Text() const override;

 private:
  google::protobuf::Message& reply_;
};

class Client {
 public:
  // Builds the client from the settings: the dial target, the metadata, and (unless
  // NonBlock) a wait of up to 3 s for a ready backend. Errors carry the start-up text.
  static Result<std::shared_ptr<Client>> Create(const config::RpcClientConf& conf,
                                                Observers observers = {}, Runtime runtime = {});
  virtual ~Client() = default;

  // Registers a method path ("/pkg.Service/Method"); the reference stays valid as long as
  // the client. Registering the same path twice gives the same method.
  virtual const MethodRef& Register(const std::string& path) = 0;

  // One unary call, awaited on an io thread whose io_context runs on that one thread.
  // `reply` reads the reply on success; a failure is "rpc error: code = ... desc = ..." (or
  // "circuit breaker is open") with the status code beside the text.
  virtual boost::asio::awaitable<Status> Call(const ContextPtr& ctx, const MethodRef& method,
                                              const google::protobuf::Message& request,
                                              ReplyReader& reply) = 0;
  // The same with the reply parsed into `reply`.
  boost::asio::awaitable<Status> Call(const ContextPtr& ctx, const MethodRef& method,
                                      const google::protobuf::Message& request,
                                      google::protobuf::Message& reply);

  virtual const std::string& target() const = 0;
};

}  // namespace platform::rpc
