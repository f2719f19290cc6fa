/*
 * Backs Clock and Timer with std::chrono::steady_clock and an Asio steady_timer, so a time derived
 * from Now can be handed to At without conversion.
 */
#include "platform/rpc/clock.h"

#include <boost/asio/steady_timer.hpp>

namespace platform::rpc {
namespace {

class SteadyTimer final : public Timer {
 public:
  explicit SteadyTimer(const boost::asio::any_io_executor& ex) : timer_(ex) {}

  void At(TimePoint at, std::function<void()> fn) override {
    // Setting the expiry cancels a wait still pending, whose handler then gets operation_aborted
    // and skips its `fn`; this is how a second At replaces the first.
    timer_.expires_at(at);
    timer_.async_wait([fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();  // not cancelled, not armed again, not destroyed
    });
  }
  void Cancel() override { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

class Steady final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Timer> NewTimer(const boost::asio::any_io_executor& ex) override {
    return std::make_unique<SteadyTimer>(ex);
  }
};

}  // namespace

std::shared_ptr<Clock> SteadyClock() { return std::make_shared<Steady>(); }

}  // namespace platform::rpc
