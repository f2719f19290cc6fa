#include "platform/rpc/call_headers.h"

#include "platform/rpc/grpc_reply.h"

namespace platform::rpc {
namespace {

constexpr const char* kUserAgent = "tnbase-api-grpc/1.0";

}  // namespace

CallHeaders::CallHeaders(const CallState& call, const Address& addr,
                         const config::RpcClientConf& conf, bool with_app_token, TimePoint now) {
  Add(":method", "POST", true);
  Add(":scheme", "http", true);
  Add(":path", call.method->path, true);  // owned by the client, as long as any stream
  Add(":authority", addr.authority, false);
  Add("content-type", "application/grpc", true);
  Add("te", "trailers", true);
  Add("user-agent", kUserAgent, true);
  if (call.deadline != TimePoint::max()) {
    // The time left, never more: the backend gives up no later than we do.
    timeout_ = GrpcTimeout(call.deadline - now);
    Add("grpc-timeout", timeout_, false, true);
  }
  // The trace context in the W3C form, and the baggage that came with the request.
  if (!call.traceparent.empty()) {
    Add("traceparent", call.traceparent, false, true);
    if (!call.ctx->tracestate.empty()) Add("tracestate", call.ctx->tracestate, false, true);
  }
  if (call.ctx && !call.ctx->baggage.empty()) Add("baggage", call.ctx->baggage, false, true);
  if (with_app_token) {
    Add("app", conf.App, true);
    Add("token", conf.Token, true);
  }
}

// Values that change with every call are not indexed: they would only churn HPACK's
// table of both sides.
void CallHeaders::Add(std::string_view name, std::string_view value, bool value_static,
                      bool per_call) {
  nv_[n_++] = nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                         reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                         value.size(),
                         static_cast<uint8_t>(NGHTTP2_NV_FLAG_NO_COPY_NAME |
                                              (value_static ? NGHTTP2_NV_FLAG_NO_COPY_VALUE : 0) |
                                              (per_call ? NGHTTP2_NV_FLAG_NO_INDEX : 0))};
}

}  // namespace platform::rpc
