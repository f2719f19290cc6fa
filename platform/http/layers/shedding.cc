/*
 * Asks a shared shedder to admit each request and tells it when an admitted one ends.
 */
#include "platform/http/layers/shedding.h"

#include <string>

#include "platform/http/layers/request_text.h"
#include "platform/resilience/shedder.h"

namespace platform::http::layers {

namespace {

class SheddingGuard : public Guard {
 public:
  explicit SheddingGuard(std::shared_ptr<resilience::Shedder> shedder)
      : shedder_(std::move(shedder)) {}
  // A refusal returns without calling Done, because only an admitted request has something to give
  // back.
  std::optional<Response> Before(Exchange& ex) override {
    if (shedder_->Allow()) return std::nullopt;
    log::Error("[http] dropped, " + std::string(ex.req.target()) + " - " +
               std::string(RemoteAddr(ex)) + " - " +
               std::string(Header(ex.req, bhttp::field::user_agent)));
    return EmptyReply(bhttp::status::service_unavailable);
  }
  void After(Exchange&, Response&) override { shedder_->Done(); }
  // A fault ends the request as surely as an answer does, so Done is called here too, or the
  // shedder would go on counting it; the empty result offers no reply of its own.
  std::optional<Response> Fault(Exchange&, const std::exception_ptr&) override {
    shedder_->Done();
    return std::nullopt;
  }

 private:
  std::shared_ptr<resilience::Shedder> shedder_;
};

}  // namespace

Layer Shedding(std::shared_ptr<resilience::Shedder> shedder) {
  return std::make_shared<SheddingGuard>(std::move(shedder));
}

}  // namespace platform::http::layers
