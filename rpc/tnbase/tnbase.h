#pragma once

// The backend client: one operation per method of "tncol.tnbase". Each is awaited on the
// io thread of the request that makes it, takes the request's context and the request
// message, and gives the reply or the error, exactly one of them.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "tnbase.pb.h"

namespace platform::rpc {
class Client;
}

namespace tnbase {

#define TNBASE_METHODS(X)                                 \
  X(Addlabel, AddlabelReq, AddlabelRes)                   \
  X(GetLabelAction, GetLabelActionReq, GetLabelActionRes) \
  X(LabelAction, LabelActionReq, LabelActionRes)          \
  X(BCAction, BCActionReq, LabelActionRes)                \
  X(IsCollAction, IsCollActionReq, IsCollActionRes)       \
  X(List, ListReq, ListRes)                               \
  X(ShowSearch, ShowSearchReq, ShowSearchRes)             \
  X(AddSearch, AddSearchReq, CommonRes)                   \
  X(CheckSearch, AddSearchReq, CheckRes)                  \
  X(DelSearch, DelSearchReq, CommonRes)                   \
  X(NewestBidding, NewestBiddingReq, NewsetBiddingResp)   \
  X(Included, AppIdReq, IncludedResp)

// One member of a reply written as JSON (as the whole "data" value of an envelope)
// straight from the reply's bytes, instead of being decoded into the reply message.
struct WireData {
  const char* field = nullptr;  // the member, as the schema names it
  std::string json;             // its rendering, once the call has succeeded
  platform::Status written;     // the JSON writer's outcome: NaN and infinities fail it
};

class Tnbase {
 public:
  virtual ~Tnbase() = default;
  // With `data`, the reply member it names is rendered into it from the reply's bytes and
  // left empty in the reply; a reply that does not decode fails the call either way.
#define TNBASE_DECLARE(Method, Req, Res)                                                       \
  virtual boost::asio::awaitable<platform::Result<tncol::Res>> Method(                         \
      const platform::ContextPtr& ctx, tncol::Req req, WireData* data) = 0;                    \
  boost::asio::awaitable<platform::Result<tncol::Res>> Method(const platform::ContextPtr& ctx, \
                                                              tncol::Req req) {                \
    return Method(ctx, std::move(req), nullptr);                                               \
  }
  TNBASE_METHODS(TNBASE_DECLARE)
#undef TNBASE_DECLARE
};

std::shared_ptr<Tnbase> NewTnbase(std::shared_ptr<platform::rpc::Client> cli);

}  // namespace tnbase
