#include "platform/http/layers/breaker.h"

#include "platform/resilience/breaker.h"

namespace platform::http::layers {

namespace {

class BreakerGuard : public Guard {
 public:
  BreakerGuard(std::shared_ptr<resilience::Breaker> breaker, std::string name)
      : breaker_(std::move(breaker)), name_(std::move(name)) {}
  std::optional<Response> Before(Exchange&) override {
    if (breaker_->Allow()) return std::nullopt;
    log::Error("[http] dropped, " + name_);
    return EmptyReply(bhttp::status::service_unavailable);
  }
  void After(Exchange& ex, Response& res) override {
    // An answer the client brought on itself (a body too slow to arrive, a departure)
    // says nothing of the route's health.
    if (ex.client_fault) return;
    if (res.result_int() >= 500) {
      breaker_->MarkFailure();
    } else {
      breaker_->MarkSuccess();
    }
  }

 private:
  std::shared_ptr<resilience::Breaker> breaker_;
  std::string name_;
};

}  // namespace

Layer BreakerLayer(std::shared_ptr<resilience::Breaker> breaker, std::string name) {
  return std::make_shared<BreakerGuard>(std::move(breaker), std::move(name));
}

}  // namespace platform::http::layers
