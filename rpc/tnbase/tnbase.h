#pragma once

// The backend client: one operation per method of "tncol.tnbase". Each is awaited on the
// io thread of the request that makes it, takes the request's context and the request
// message, and gives the reply or the error, exactly one of them.

#include <boost/asio/awaitable.hpp>
#include <memory>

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

class Tnbase {
 public:
  virtual ~Tnbase() = default;
#define TNBASE_DECLARE(Method, Req, Res)                               \
  virtual boost::asio::awaitable<platform::Result<tncol::Res>> Method( \
      const platform::ContextPtr& ctx, tncol::Req req) = 0;
  TNBASE_METHODS(TNBASE_DECLARE)
#undef TNBASE_DECLARE
};

std::shared_ptr<Tnbase> NewTnbase(std::shared_ptr<platform::rpc::Client> cli);

}  // namespace tnbase
