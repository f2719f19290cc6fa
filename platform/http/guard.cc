#include <boost/asio/this_coro.hpp>

#include "platform/http/types.h"

namespace platform::http {

asio::awaitable<std::optional<Response>> Guard::Wait(ExchangePtr) { co_return std::nullopt; }

asio::awaitable<Response> RunLayers(const std::vector<Layer>& layers, const Handler& handler,
                                    ExchangePtr ex) {
  ex->started = std::chrono::steady_clock::now();
  if (!ex->deadlines) ex->deadlines = &DeadlineQueue::For(co_await asio::this_coro::executor);
  std::optional<Response> answer;
  std::exception_ptr fault;
  // The layers whose Before has run and passed; they unwind in reverse.
  size_t entered = 0;
  try {
    for (; entered < layers.size(); ++entered) {
      Guard& g = *layers[entered];
      answer = g.Before(*ex);
      if (!answer && g.NeedsWait(*ex)) answer = co_await g.Wait(ex);
      if (answer) break;
    }
    if (!answer) answer = co_await handler(ex);
  } catch (...) {
    fault = std::current_exception();
  }
  for (size_t k = entered; k-- > 0;) {
    Guard& g = *layers[k];
    try {
      if (!fault) {
        g.After(*ex, *answer);
      } else if (auto handled = g.Fault(*ex, fault)) {
        answer = std::move(handled);
        fault = nullptr;
      }
    } catch (...) {
      // The outer layers still unwind (a slot taken is given back) and see this fault.
      fault = std::current_exception();
    }
  }
  if (fault) std::rethrow_exception(fault);
  co_return std::move(*answer);
}

}  // namespace platform::http
