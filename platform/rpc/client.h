#pragma once

// The RPC client: one long-lived set of connections to the backend with target choice,
// power-of-two-choices balancing, a per-call deadline, a breaker per call name, trace
// propagation, call logs and metrics. It never blocks the caller: completions arrive on
// gRPC's threads through the `done` callback.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/config/settings.h"

namespace google::protobuf {
class Message;
}
namespace grpc {
class Channel;
class ClientContext;
class Status;
}  // namespace grpc

namespace platform::rpc {

// Keeps the caller's call stub for one connection, made on first use: a stub registers
// its methods with the channel, which is too costly to repeat on every call.
class StubSlot {
 public:
  template <class Stub, class Make>
  std::shared_ptr<Stub> Get(Make make) {
    std::lock_guard lk(mu_);
    if (!stub_) stub_ = make();
    return std::static_pointer_cast<Stub>(stub_);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<void> stub_;
};

// Starts the call on `channel` with `cctx`; `done` must be called once with its status.
using Starter =
    std::function<void(const std::shared_ptr<grpc::Channel>& channel, StubSlot& stubs,
                       grpc::ClientContext* cctx, std::function<void(grpc::Status)> done)>;

class Client {
 public:
  // Builds the client from the settings: the dial target, the metadata, and (unless
  // NonBlock) a wait of up to 3 s for a ready backend. Errors carry the start-up text.
  static Result<std::shared_ptr<Client>> Create(const config::RpcClientConf& conf);
  virtual ~Client() = default;

  // One unary call of `method` ("/pkg.Service/Method"). `request` and `reply` must stay
  // alive until `done` runs; `done` gets no error or "rpc error: code = ... desc = ...".
  virtual void Invoke(const ContextPtr& ctx, const std::string& method,
                      const google::protobuf::Message& request,
                      const google::protobuf::Message& reply, Starter start,
                      std::function<void(Status)> done) = 0;

  virtual const std::string& target() const = 0;
};

// The dial target the settings choose ("direct:///a,b", Target, "discov://hosts/key").
Result<std::string> BuildTarget(const config::RpcClientConf& conf);

// The name of a call for logs and breakers: target and method joined by "/", runs of "/"
// collapsed.
std::string CallName(const std::string& target, const std::string& method);

// The gRPC status code's name as the error texts write it (Canceled, DeadlineExceeded...).
std::string CodeName(int code);

}  // namespace platform::rpc
