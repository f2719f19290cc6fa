#include "rpc/tnbase/tnbase.h"

#include "platform/rpc/client.h"

namespace tnbase {
namespace {

class defaultTnbase : public Tnbase {
 public:
  explicit defaultTnbase(std::shared_ptr<platform::rpc::Client> cli)
      : cli(std::move(cli)),
#define TNBASE_REGISTER(Method, Req, Res) Method##_(this->cli->Register("/tncol.tnbase/" #Method)),
        TNBASE_METHODS(TNBASE_REGISTER)
#undef TNBASE_REGISTER
            unused_(0) {
  }

#define TNBASE_DEFINE(Method, Req, Res)                                                        \
  boost::asio::awaitable<platform::Result<tncol::Res>> Method(const platform::ContextPtr& ctx, \
                                                              tncol::Req req) override {       \
    tncol::Res res;                                                                            \
    if (auto st = co_await cli->Call(ctx, Method##_, req, res); !st) {                         \
      co_return st.error();                                                                    \
    }                                                                                          \
    co_return res;                                                                             \
  }
  TNBASE_METHODS(TNBASE_DEFINE)
#undef TNBASE_DEFINE

 private:
  std::shared_ptr<platform::rpc::Client> cli;
#define TNBASE_MEMBER(Method, Req, Res) const platform::rpc::MethodRef& Method##_;
  TNBASE_METHODS(TNBASE_MEMBER)
#undef TNBASE_MEMBER
  [[maybe_unused]] int unused_;  // ends the initializer list the macro writes
};

}  // namespace

std::shared_ptr<Tnbase> NewTnbase(std::shared_ptr<platform::rpc::Client> cli) {
  return std::make_shared<defaultTnbase>(std::move(cli));
}

}  // namespace tnbase
