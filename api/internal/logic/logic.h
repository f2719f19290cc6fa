#pragma once

// One logic object per route: it copies the record into the backend request, makes one
// call with the request's context and folds the outcome into the envelope.

#include <boost/asio/awaitable.hpp>

#include "api/internal/svc/service_context.h"
#include "api/internal/types/types.h"
#include "platform/base/context.h"
#include "platform/log/log.h"

namespace logic {

namespace asio = boost::asio;

struct Base {
  platform::log::Logger Logger;
  platform::ContextPtr ctx;
  const svc::ServiceContext* svcCtx;
};

#define TNBASE_LOGIC(Name, Method, Record)                       \
  struct Name : Base {                                           \
    asio::awaitable<types::CommonRes> Method(types::Record req); \
  };

TNBASE_LOGIC(IsCollActionLogic, IsCollAction, IsCollAction)
TNBASE_LOGIC(BCActionLogic, BCAction, BCAction)
TNBASE_LOGIC(LabelActionLogic, LabelAction, LabelAction)
TNBASE_LOGIC(GetLabelActionLogic, GetLabelAction, GetLabelAction)
TNBASE_LOGIC(ListLogic, List, List)
TNBASE_LOGIC(AddLabelLogic, AddLabel, AddLabel)
TNBASE_LOGIC(ShowSearchScreenLogic, ShowSearchScreen, ShowSearchScreen)
TNBASE_LOGIC(AddSearchScreenLogic, AddSearchScreen, AddSearchScreen)
TNBASE_LOGIC(CheckSearchScreenLogic, CheckSearchScreen, AddSearchScreen)
TNBASE_LOGIC(DelSearchScreenLogic, DelSearchScreen, DelSearchScreen)
TNBASE_LOGIC(NewestBiddingLogic, NewestBidding, NewestReq)
TNBASE_LOGIC(IncludedLogic, Included, IncludedReq)
#undef TNBASE_LOGIC

}  // namespace logic
