/*
 * Turns a thrown fault into a logged error and an empty reply.
 */
#include "platform/http/layers/recover.h"

#include <exception>
#include <string>

#include "platform/http/layers/request_text.h"

namespace platform::http::layers {

namespace {

class RecoverGuard : public Guard {
 public:
  std::optional<Response> Fault(Exchange& ex, const std::exception_ptr& fault) override {
    std::string what;
    try {
      // An exception_ptr gives no direct access to its exception, so it is rethrown here to read
      // the message; the catch-all takes thrown values that are not std::exception, so neither
      // kind escapes.
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown fault";
    }
    ex.logger.Error(std::string(ex.req.target()) + "[" + what + "]\n" + Dump(ex.req));
    return EmptyReply(bhttp::status::internal_server_error);
  }
};

}  // namespace

Layer Recover() { return std::make_shared<RecoverGuard>(); }

}  // namespace platform::http::layers
