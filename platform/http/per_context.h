#pragma once

// One object per Asio execution context, made on first use with an executor of that
// context and living as long as the context's services: past their shutdown too, since
// coroutine frames destroyed by the shutdown may still reach it. For the objects an io
// thread keeps for all its connections and requests (a timer each, no lock).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

namespace platform::http {

template <class T>
class PerContextService : public boost::asio::execution_context::service {
 public:
  using key_type = PerContextService;
  static inline boost::asio::execution_context::id id;
  explicit PerContextService(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}
  void shutdown() override {}
  T& Get(const boost::asio::any_io_executor& ex) {
    if (!object_) object_ = std::make_unique<T>(ex);
    return *object_;
  }

 private:
  std::unique_ptr<T> object_;
};

// The context's T, made as T(ex) the first time.
template <class T>
T& PerContext(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  auto& ctx = asio::query(ex, asio::execution::context);
  // The timers' service first, so that it is shut down after ours.
  if (!asio::has_service<PerContextService<T>>(ctx)) asio::steady_timer timer(ex);
  return asio::use_service<PerContextService<T>>(ctx).Get(ex);
}

}  // namespace platform::http
