#pragma once

// Where each io thread finds its own state of one client: made on the thread's first
// call, kept by the thread's io_context (and destroyed with it), and found again without
// a lock.

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <memory>

namespace platform::rpc {

class ThreadState;
struct Shared;

// The published states of one client, by io_context.
class ThreadStates {
 public:
  ThreadState* Find(const boost::asio::execution_context* key) const;
  // Once per thread; past kSlots threads, states are found through their io_context.
  void Publish(boost::asio::execution_context* key, ThreadState* state);
  // The io_context of `state` is shutting down: its thread will not ask again.
  void Forget(const ThreadState* state);

 private:
  // A thread's state published for the next calls: the key is its io_context.
  struct Slot {
    std::atomic<bool> claimed{false};
    std::atomic<boost::asio::execution_context*> key{nullptr};
    ThreadState* state = nullptr;
  };
  static constexpr int kSlots = 64;
  std::array<Slot, kSlots> slots_;
};

// The state of `shared`'s client on the thread of `ex`, whose io_context runs on that one
// thread.
ThreadState& StateFor(const std::shared_ptr<Shared>& shared,
                      const boost::asio::any_io_executor& ex);

}  // namespace platform::rpc
