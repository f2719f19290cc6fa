#pragma once

// One call in progress, living in the frame of the coroutine that awaits it: its state,
// the handler that resumes the coroutine, and the intrusive lists an io thread keeps its
// calls in. Nothing here allocates per call.

#include <google/protobuf/message.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>
#include <cstddef>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/rpc/client.h"
#include "platform/rpc/clock.h"
#include "platform/rpc/conn.h"

namespace platform::rpc {

class ThreadState;
struct Pool;

// The completion handler of the awaiting coroutine, kept in the call itself: no
// allocation, and run exactly once.
class Resume {
 public:
  Resume() = default;
  Resume(const Resume&) = delete;
  Resume& operator=(const Resume&) = delete;
  ~Resume() {
    if (destroy_) destroy_(buf_);
  }

  template <class H>
  void Set(H&& h) {
    using T = std::decay_t<H>;
    static_assert(sizeof(T) <= sizeof(buf_) && alignof(T) <= alignof(std::max_align_t));
    new (buf_) T(std::forward<H>(h));
    run_ = [](void* p) {
      T* hp = static_cast<T*>(p);
      T local(std::move(*hp));
      hp->~T();
      std::move(local)();
    };
    destroy_ = [](void* p) { static_cast<T*>(p)->~T(); };
  }

  // Moves the handler out first: what it resumes may end the call's storage.
  void operator()() {
    auto run = run_;
    run_ = nullptr;
    destroy_ = nullptr;
    if (run) run(buf_);
  }

 private:
  alignas(std::max_align_t) unsigned char buf_[96];
  void (*run_)(void*) = nullptr;
  void (*destroy_)(void*) = nullptr;
};

struct CallState : StreamOwner {
  using DeadlineHook =
      boost::intrusive::set_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;
  using ListHook =
      boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;

  ThreadState* ts = nullptr;
  const MethodRef* method = nullptr;
  ReplyReader* reply = nullptr;
  std::string frame;
  std::string traceparent;
  TimePoint begin;
  TimePoint deadline = TimePoint::max();
  ContextPtr ctx;

  Pool* pool = nullptr;
  Conn* conn = nullptr;
  Stream* stream = nullptr;
  bool done = false;
  Status result;
  Resume handler;

  asio::cancellation_slot slot;  // the awaiting coroutine's, cleared before resuming it

  DeadlineHook deadline_hook;
  ListHook pending_hook;  // waiting for a connection or a free stream
  ListHook live_hook;     // every call in progress on the thread

  void OnStreamDone(const Status& st, std::string& message) override;
};

struct ByDeadline {
  bool operator()(const CallState& a, const CallState& b) const { return a.deadline < b.deadline; }
};
using DeadlineSet = boost::intrusive::multiset<
    CallState,
    boost::intrusive::member_hook<CallState, CallState::DeadlineHook, &CallState::deadline_hook>,
    boost::intrusive::compare<ByDeadline>>;
using PendingList =
    boost::intrusive::list<CallState, boost::intrusive::member_hook<CallState, CallState::ListHook,
                                                                    &CallState::pending_hook>>;
using LiveList =
    boost::intrusive::list<CallState, boost::intrusive::member_hook<CallState, CallState::ListHook,
                                                                    &CallState::live_hook>>;

}  // namespace platform::rpc
