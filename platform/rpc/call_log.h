#pragma once

// What a finished call leaves behind: a "fail" line at info level or, for a slow success,
// a slow-call line, both with the request (and the reply) in the text format; an entry
// on the pages of recent calls; and the method's duration and code metrics.

#include <google/protobuf/message.h>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/rpc/client.h"
#include "platform/rpc/clock.h"

namespace platform::rpc {

void RecordCall(CallJournal* recent, const ContextPtr& ctx, const MethodRef& m,
                const google::protobuf::Message& request, const ReplyReader& reply,
                const Status& result, int code, TimePoint::duration took);

}  // namespace platform::rpc
