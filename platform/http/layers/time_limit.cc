#include "platform/http/layers/time_limit.h"

#include <exception>

namespace platform::http::layers {

namespace {

// The inner layers run in place under the request's deadline. When the deadline passes
// first the request's context is cancelled, which ends every wait inside at once (the
// backend call, the body read), and the answer is 503; when the client leaves first the
// connection cancels the context and the answer is 499. The inner reply, or fault, is
// then dropped.
class TimeLimitGuard : public Guard {
 public:
  explicit TimeLimitGuard(std::chrono::milliseconds limit) : limit_(limit) {}
  std::optional<Response> Before(Exchange& ex) override {
    auto deadline = ex.started + limit_;
    ex.ctx->set_deadline(deadline);
    Exchange* e = &ex;
    ex.deadline.emplace(*ex.deadlines, deadline, [e] {
      // A limit passed while the client was still sending its body is the client's delay.
      e->body_pending_at_deadline = e->body_pending;
      e->ctx->Cancel();
    });
    return std::nullopt;
  }
  void After(Exchange& ex, Response& res) override {
    if (auto late = Late(ex)) res = std::move(*late);
  }
  std::optional<Response> Fault(Exchange& ex, const std::exception_ptr&) override {
    return Late(ex);
  }

 private:
  // The answer when the limit passed or the client left first; none otherwise.
  static std::optional<Response> Late(Exchange& ex) {
    // The deadline has passed when its entry fired, or when something inside that keeps
    // the same deadline (the backend call) ended by it first.
    bool expired = (ex.deadline && ex.deadline->expired()) ||
                   std::chrono::steady_clock::now() >= ex.ctx->deadline();
    ex.deadline.reset();
    // Once the client has gone no reply reaches it, whichever finished first: a backend
    // call cut short by the departure must not be logged as answered.
    if (!expired && !ex.client_left) return std::nullopt;
    ex.ctx->Cancel();
    ex.close_after = true;
    bool gone = ex.client_left || (ex.client_gone && ex.client_gone());
    ex.client_fault = gone || ex.body_pending_at_deadline;
    return Reply(static_cast<bhttp::status>(gone ? 499 : 503), "Request Timeout");
  }

  std::chrono::milliseconds limit_;
};

}  // namespace

Layer TimeLimit(std::chrono::milliseconds limit) { return std::make_shared<TimeLimitGuard>(limit); }

}  // namespace platform::http::layers
