/*
 * Reports a finished call to the log, the journal and the method's metrics. The log gets failures
 * and slow successes only; the journal, when there is one, and the metrics get every call.
 */
#include "platform/rpc/call_log.h"

#include "platform/log/log.h"
#include "platform/rpc/proto_json.h"

namespace platform::rpc {
namespace {

constexpr auto kSlowCall = std::chrono::milliseconds(500);

}  // namespace

void RecordCall(CallJournal* recent, const ContextPtr& ctx, const MethodRef& m,
                const google::protobuf::Message& request, const ReplyReader& reply,
                const Status& result, int code, TimePoint::duration took) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(took);
  const std::string& name = m.call_name;
  // Built on demand, so a fast successful call does not pay for it; a null ctx gives empty ids.
  auto fields = [&] { return log::Fields{ctx ? ctx->trace_id : "", ctx ? ctx->span_id : "", us}; };
  if (!result) {
    std::string line =
        "fail - " + name + " - " + TextLine(request) + " - " + result.error().message;
    log::Info(line, fields());
    if (recent) recent->RecordEvent(line);
  } else if (took > kSlowCall) {
    log::Slow("[RPC] ok - slowcall - " + name + " - " + TextLine(request) + " - " + reply.Text(),
              fields());
  }
  if (recent) {
    // Whole milliseconds, rounded down: 1999 us reads as 1ms here, while the metric below observes
    // 1.999.
    recent->RecordRequest(name + " " + std::to_string(us.count() / 1000) + "ms " +
                          (result ? "OK" : result.error().message));
  }
  m.series.Observe(code, static_cast<double>(us.count()) / 1000.0);
}

}  // namespace platform::rpc
