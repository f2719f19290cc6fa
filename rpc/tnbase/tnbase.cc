#include "rpc/tnbase/tnbase.h"

#include <grpcpp/grpcpp.h>

#include "platform/rpc/client.h"
#include "tnbase.grpc.pb.h"

namespace tnbase {
namespace {

class defaultTnbase : public Tnbase {
 public:
  explicit defaultTnbase(std::shared_ptr<platform::rpc::Client> cli) : cli(std::move(cli)) {}

#define TNBASE_DEFINE(Method, Req, Res)                                                            \
  void Method(const platform::ContextPtr& ctx, tncol::Req req, Done<tncol::Res> done) override {   \
    auto call = std::make_shared<std::pair<tncol::Req, tncol::Res>>(std::move(req), tncol::Res{}); \
    cli->Invoke(                                                                                   \
        ctx, "/tncol.tnbase/" #Method, call->first, call->second,                                  \
        [call](const std::shared_ptr<grpc::Channel>& ch, platform::rpc::StubSlot& stubs,           \
               grpc::ClientContext* cctx, std::function<void(grpc::Status)> cb) {                  \
          auto stub = stubs.Get<tncol::tnbase::Stub>(                                              \
              [&ch] { return std::shared_ptr<tncol::tnbase::Stub>(tncol::tnbase::NewStub(ch)); }); \
          stub->async()->Method(cctx, &call->first, &call->second,                                 \
                                [stub, cb = std::move(cb)](grpc::Status s) { cb(s); });            \
        },                                                                                         \
        [call, done = std::move(done)](platform::Status st) {                                      \
          if (!st) {                                                                               \
            done(st.error());                                                                      \
          } else {                                                                                 \
            done(std::move(call->second));                                                         \
          }                                                                                        \
        });                                                                                        \
  }
  TNBASE_METHODS(TNBASE_DEFINE)
#undef TNBASE_DEFINE

 private:
  std::shared_ptr<platform::rpc::Client> cli;
};

}  // namespace

std::shared_ptr<Tnbase> NewTnbase(std::shared_ptr<platform::rpc::Client> cli) {
  return std::make_shared<defaultTnbase>(std::move(cli));
}

}  // namespace tnbase
