/*
 * Turns the end of a stream into the call's result; a reply that does not decode fails a call
 * whose stream succeeded.
 */
#include "platform/rpc/call.h"

#include "platform/rpc/thread_state.h"

namespace platform::rpc {

void CallState::OnStreamDone(const Status& st, std::string& message) {
  stream = nullptr;
  conn = nullptr;
  if (st && !reply->Read(message)) {
    ts->Complete(*this,
                 RpcError(kInternal, "the backend's reply does not decode as the method's reply"));
    return;
  }
  ts->Complete(*this, st);
}

}  // namespace platform::rpc
