/*
 * Implements Tnbase on top of the RPC client. The TNBASE_METHODS list is expanded three times, to
 * register each method, define its coroutine and declare the member that refers to its
 * registration, so the three stay in step. A call hands the client its request and a reader; the
 * reader fills the reply and, when the caller passes WireData, renders one member as JSON too.
 */
#include "rpc/tnbase/tnbase.h"

#include "platform/rpc/client.h"
#include "platform/rpc/proto_json.h"
#include "tnbase.render.h"

namespace tnbase {
namespace {

// Reads a reply with one member rendered from the wire into `data` (the code generated
// for the reply type does it in one pass over the bytes) and the rest decoded into `res`.
template <class Res>
class WireReader final : public platform::rpc::ReplyReader {
 public:
  WireReader(Res& res, WireData& data) : res_(res), data_(data) {}

  // An empty result and a failed decode differ: the first falls back to a full parse, the second
  // fails the read.
  bool Read(std::string& bytes) override {
    auto r = tncol::render::DecodeWithDataField(bytes, data_.field, res_, data_.json);
    if (!r) {
      // A member the reply does not have: the message renderer says so.
      if (!res_.ParseFromString(bytes)) return false;
      data_.written = platform::rpc::AppendDataField(data_.json, res_, data_.field);
    } else if (!r->decoded) {
      return false;
    } else {
      data_.written = std::move(r->written);
    }
    // Swapped rather than copied, and only after decoding, since the caller's string loses its
    // contents here.
    bytes_.swap(bytes);  // kept for the slow-call line, which is rare
    return true;
  }

  // Parses the kept bytes again because `res_` may lack the member that went straight to JSON.
  std::string Text() const override {
    Res whole;
    whole.ParseFromString(bytes_);
    return platform::rpc::TextLine(whole);
  }

 private:
  Res& res_;
  WireData& data_;
  std::string bytes_;
};

class defaultTnbase : public Tnbase {
 public:
  // `this->cli` matters: the parameter of the same name has been moved from by the time the
  // methods register.
  explicit defaultTnbase(std::shared_ptr<platform::rpc::Client> cli)
      : cli(std::move(cli))
#define TNBASE_REGISTER(Method, Req, Res) , Method##_(this->cli->Register("/tncol.tnbase/" #Method))
            TNBASE_METHODS(TNBASE_REGISTER)
#undef TNBASE_REGISTER
  {
  }

// The coroutine owns `req`, but `ctx` and `data` stay the caller's and must outlive the await.
#define TNBASE_DEFINE(Method, Req, Res)                                           \
  boost::asio::awaitable<platform::Result<tncol::Res>> Method(                    \
      const platform::ContextPtr& ctx, tncol::Req req, WireData* data) override { \
    tncol::Res res;                                                               \
    platform::Status st;                                                          \
    if (data) {                                                                   \
      WireReader<tncol::Res> reader(res, *data);                                  \
      st = co_await cli->Call(ctx, Method##_, req, reader);                       \
    } else {                                                                      \
      platform::rpc::MessageReader reader(res);                                   \
      st = co_await cli->Call(ctx, Method##_, req, reader);                       \
    }                                                                             \
    if (!st) co_return st.error();                                                \
    co_return res;                                                                \
  }
  TNBASE_METHODS(TNBASE_DEFINE)
#undef TNBASE_DEFINE

 private:
  // Must stay declared before the method references, whose initializers use it.
  std::shared_ptr<platform::rpc::Client> cli;
#define TNBASE_MEMBER(Method, Req, Res) const platform::rpc::MethodRef& Method##_;
  TNBASE_METHODS(TNBASE_MEMBER)
#undef TNBASE_MEMBER
};

}  // namespace

std::shared_ptr<Tnbase> NewTnbase(std::shared_ptr<platform::rpc::Client> cli) {
  return std::make_shared<defaultTnbase>(std::move(cli));
}

}  // namespace tnbase
