/*
 * Caps concurrent requests with one shared atomic counter: Before takes a slot, and After or Fault
 * gives it back.
 */
#include "platform/http/layers/max_conns.h"

#include <string>

namespace platform::http::layers {

namespace {

class MaxConnsGuard : public Guard {
 public:
  MaxConnsGuard(std::shared_ptr<std::atomic<int64_t>> in_flight, int64_t limit)
      : in_flight_(std::move(in_flight)), limit_(limit) {}
  std::optional<Response> Before(Exchange&) override {
    // fetch_add returns the count before the addition: with a limit of 2, a third request sees 2
    // and is refused. Adding and testing in one step keeps two racing requests from both taking
    // the last slot.
    if (in_flight_->fetch_add(1) >= limit_) {
      in_flight_->fetch_sub(1);
      log::Error("concurrent connections over " + std::to_string(limit_) +
                 ", rejected with code 503");
      return EmptyReply(bhttp::status::service_unavailable);
    }
    return std::nullopt;
  }
  void After(Exchange&, Response&) override { in_flight_->fetch_sub(1); }
  std::optional<Response> Fault(Exchange&, const std::exception_ptr&) override {
    in_flight_->fetch_sub(1);
    return std::nullopt;
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> in_flight_;
  int64_t limit_;
};

}  // namespace

Layer MaxConns(std::shared_ptr<std::atomic<int64_t>> in_flight, int64_t limit) {
  return std::make_shared<MaxConnsGuard>(std::move(in_flight), limit);
}

}  // namespace platform::http::layers
