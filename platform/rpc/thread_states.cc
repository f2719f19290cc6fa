#include "platform/rpc/thread_states.h"

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <mutex>

#include "platform/rpc/shared_state.h"
#include "platform/rpc/thread_state.h"

namespace platform::rpc {
namespace {

// The states of every client on one io_context, destroyed with it.
class ClientStates : public asio::execution_context::service {
 public:
  using key_type = ClientStates;
  inline static asio::execution_context::id id;

  explicit ClientStates(asio::execution_context& ctx) : service(ctx) {}

  ThreadState& Get(const std::shared_ptr<Shared>& shared, const asio::any_io_executor& ex) {
    std::lock_guard lk(mu_);  // once per thread and client
    auto& s = states_[shared.get()];
    if (!s) s = std::make_unique<ThreadState>(shared, ex);
    return *s;
  }

 private:
  void shutdown() override {
    std::lock_guard lk(mu_);
    for (auto& [shared, state] : states_) {
      shared->threads.Forget(state.get());
      state->Shutdown();
    }
    states_.clear();
  }

  std::mutex mu_;
  std::map<Shared*, std::unique_ptr<ThreadState>> states_;
};

}  // namespace

ThreadState* ThreadStates::Find(const asio::execution_context* key) const {
  for (const auto& slot : slots_) {
    if (slot.key.load(std::memory_order_acquire) == key) return slot.state;
  }
  return nullptr;
}

void ThreadStates::Publish(asio::execution_context* key, ThreadState* state) {
  for (auto& slot : slots_) {
    bool expected = false;
    if (slot.claimed.compare_exchange_strong(expected, true)) {
      slot.state = state;
      slot.key.store(key, std::memory_order_release);
      return;
    }
  }
}

void ThreadStates::Forget(const ThreadState* state) {
  for (auto& slot : slots_) {
    if (slot.state == state) slot.key.store(nullptr, std::memory_order_release);
  }
}

ThreadState& StateFor(const std::shared_ptr<Shared>& shared, const asio::any_io_executor& ex) {
  asio::execution_context* key = &asio::query(ex, asio::execution::context);
  if (ThreadState* ts = shared->threads.Find(key)) return *ts;
  // First call on this thread: make its state and publish it for the next calls. The
  // timer, socket and resolver services come first, so that ours, newer, is shut down
  // before them and closes its sockets while they still work.
  if (!asio::has_service<ClientStates>(*key)) {
    asio::steady_timer timer(ex);
    asio::generic::stream_protocol::socket socket(ex);
    asio::ip::tcp::resolver resolver(ex);
  }
  ThreadState& ts = asio::use_service<ClientStates>(*key).Get(shared, ex);
  shared->threads.Publish(key, &ts);
  return ts;
}

}  // namespace platform::rpc
