#pragma once

// Everything of one client on one io thread: its pools (one per backend address), the
// calls waiting for a connection or a free stream and the calls' deadlines.
// A call starts, runs and completes here; only this thread touches it, so nothing locks.

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/rpc/call.h"
#include "platform/rpc/conn.h"
#include "platform/rpc/deadlines.h"
#include "platform/rpc/pool.h"

namespace platform::rpc {

struct Shared;

class ThreadState final : public ConnObserver {
 public:
  ThreadState(std::shared_ptr<Shared> shared, asio::any_io_executor ex);
  ~ThreadState();

  // Closes every connection and forgets every call (the io_context goes away).
  void Shutdown();

  // Starts a call: it waits for a stream, runs on one, or fails at once.
  void Begin(CallState& call);
  // Ends a call before its reply: deadline, cancellation.
  void Abort(CallState& call, int code, const char* desc);
  // The request's context was cancelled, perhaps on another thread: its calls here end.
  void CancelCallsOf(const Context* ctx);
  // The call's outcome: its waits end and its coroutine resumes.
  void Complete(CallState& call, Status st);

  // Connects every address now (start-up wait).
  void ConnectAll();
  bool AnyReady();
  // Why the last connection attempt failed, if one did.
  std::string LastError() const;

  // ConnObserver.
  void OnReady(Conn* c) override;
  void OnDraining(Conn* c) override;
  void OnClosed(Conn* c, const std::string& error, bool was_ready) override;
  void OnStreamFreed(Conn* c) override;

 private:
  // Follows a change of the address list: new addresses get a pool, removed ones finish
  // their calls and close.
  void Refresh();
  Pool* PoolOf(Conn* c);
  void DropRetired(Pool* p);
  void StartConnection(Pool& p);
  void ScheduleRetry(Pool& p);
  void Dispatch(CallState& call);
  void Wait(CallState& call);
  void DrainPending();
  void StartOn(CallState& call, Pool& p, Conn& c);

  std::shared_ptr<Shared> shared_;
  Clock& clock_;
  asio::any_io_executor ex_;
  uint64_t version_ = 0;
  std::vector<std::unique_ptr<Pool>> pools_;
  std::vector<std::unique_ptr<Pool>> retired_;
  PendingList pending_;
  LiveList live_;
  CallDeadlines deadlines_;
  std::mt19937_64 rng_{std::random_device{}()};
  bool draining_ = false;
  bool shut_ = false;
};

}  // namespace platform::rpc
