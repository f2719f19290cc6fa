#include "platform/rpc/call.h"

#include "platform/rpc/thread_state.h"

namespace platform::rpc {

void CallState::OnStreamDone(const Status& st, const std::string& message) {
  stream = nullptr;
  conn = nullptr;
  if (st && !reply->ParseFromString(message)) {
    ts->Complete(*this, RpcError(kInternal, "grpc: failed to unmarshal the received message"));
    return;
  }
  ts->Complete(*this, st);
}

}  // namespace platform::rpc
