#pragma once

// What a route does with its bound record: copy it into the backend request, make the one
// call with the request's context, and fold the outcome into the envelope. Every route is
// the same but for its `Call` (a column of the route table), so one `Logic` serves all
// twelve.

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "api/internal/svc/service_context.h"
#include "api/internal/types/types.h"
#include "common/conv.h"
#include "platform/base/context.h"
#include "platform/rpc/proto_json.h"
#include "rpc/tnbase/tnbase.h"

namespace logic {

namespace asio = boost::asio;

// A failed call's message, unless the route shows the error's own text.
inline constexpr const char* kFailed = "错误";

struct Base {
  platform::ContextPtr ctx;
  const svc::ServiceContext* svcCtx;
};

// A reply with the usual status members, which Envelope folds.
template <class Reply>
concept UsualReply = requires(const Reply& p) {
  p.err_code();
  p.err_msg();
};

// One route's backend call: the record -> request copy, the backend method, the reply member
// rendered as the whole "data" (null: the envelope has no data), whether a failed call shows
// its error's text, and, when the reply is not folded the usual way, the route's own fold.
// A reply that is not a UsualReply has no other fold than the route's: `fold` is then never
// null (the route table checks it when it is compiled).
template <class Record, class Req, class Reply>
struct Call {
  Req (*request)(const Record&);
  asio::awaitable<platform::Result<Reply>> (tnbase::Tnbase::*method)(const platform::ContextPtr&,
                                                                     Req, tnbase::WireData*);
  const char* data = nullptr;
  bool error_text = false;
  types::CommonRes (*fold)(const platform::Result<Reply>&) = nullptr;
};

// The usual envelope: the reply's status through IntAllDef, its message, and the payload
// member rendered as the whole "data" value.
template <class Reply>
types::CommonRes Envelope(const platform::Result<Reply>& r, const char* data, bool error_text) {
  types::CommonRes res;
  if (!r) {
    res.Err_code = -1;
    res.Err_msg = error_text ? r.error().message : kFailed;
    return res;
  }
  res.Err_code = common::IntAllDef(common::Any::Int(r->err_code(), common::Any::Type::kInt64), 0);
  res.Err_msg = r->err_msg();
  if (data) {
    res.Data.clear();
    if (auto st = platform::rpc::AppendDataField(res.Data, *r, data); !st) {
      res.EncodeError = st.error().message;
    }
  }
  return res;
}

// The same with the payload member rendered from the reply's bytes by the call.
template <class Reply>
types::CommonRes Envelope(const platform::Result<Reply>& r, tnbase::WireData& data,
                          bool error_text) {
  types::CommonRes res = Envelope(r, nullptr, error_text);
  if (r) {
    res.Data = std::move(data.json);
    if (!data.written) res.EncodeError = data.written.error().message;
  }
  return res;
}

template <class Record, class Req, class Reply>
struct Logic : Base {
  const Call<Record, Req, Reply>* call = nullptr;

  asio::awaitable<types::CommonRes> Run(Record q) {
    tnbase::Tnbase* tb = svcCtx->Tnbase.get();
    if constexpr (UsualReply<Reply>) {
      if (!call->fold && call->data) {
        // The payload goes from the reply's bytes to its JSON without a message between.
        tnbase::WireData data{call->data};
        auto r = co_await (tb->*call->method)(ctx, call->request(q), &data);
        co_return Envelope(r, data, call->error_text);
      }
    }
    auto r = co_await (tb->*call->method)(ctx, call->request(q), nullptr);
    if constexpr (UsualReply<Reply>) {
      if (!call->fold) co_return Envelope(r, call->data, call->error_text);
    }
    co_return call->fold(r);
  }
};

// The record -> request copies, one per route.
tncol::IsCollActionReq IsCollActionRequest(const types::IsCollAction& q);
tncol::BCActionReq BCActionRequest(const types::BCAction& q);
tncol::LabelActionReq LabelActionRequest(const types::LabelAction& q);
tncol::GetLabelActionReq GetLabelActionRequest(const types::GetLabelAction& q);
tncol::ListReq ListRequest(const types::List& q);
tncol::AddlabelReq AddLabelRequest(const types::AddLabel& q);
tncol::ShowSearchReq ShowSearchRequest(const types::ShowSearchScreen& q);
tncol::AddSearchReq AddSearchRequest(const types::AddSearchScreen& q);
tncol::AddSearchReq CheckSearchRequest(const types::AddSearchScreen& q);  // without inKey
tncol::DelSearchReq DelSearchRequest(const types::DelSearchScreen& q);
tncol::NewestBiddingReq NewestBiddingRequest(const types::NewestReq& q);
tncol::AppIdReq IncludedRequest(const types::IncludedReq& q);

// included's envelope: its figures object, every member present whatever its value.
types::CommonRes IncludedFigures(const platform::Result<tncol::IncludedResp>& r);

}  // namespace logic
