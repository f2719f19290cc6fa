#include "platform/rpc/thread_state.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/rpc/call_headers.h"
#include "platform/rpc/shared_state.h"

namespace platform::rpc {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(3);
// A call that finds no ready connection may start an attempt at once, this often at most.
constexpr auto kKickEvery = std::chrono::seconds(1);
// Connections per address and thread when the server's stream limit is reached.
constexpr size_t kMaxConnsPerAddress = 4;

}  // namespace

ThreadState::ThreadState(std::shared_ptr<Shared> shared, asio::any_io_executor ex)
    : shared_(std::move(shared)),
      clock_(*shared_->runtime.clock),
      ex_(std::move(ex)),
      deadlines_(clock_, ex_,
                 [this](CallState& call) { Abort(call, kDeadlineExceeded, "Deadline Exceeded"); }) {
}

ThreadState::~ThreadState() { Shutdown(); }

void ThreadState::Shutdown() {
  if (shut_) return;
  shut_ = true;
  deadlines_.Clear();
  for (auto* list : {&pools_, &retired_}) {
    for (auto& p : *list) {
      p->retry->Cancel();
      for (auto& c : p->conns) c->Discard();
    }
  }
  pending_.clear();
  live_.clear();
}

void ThreadState::Begin(CallState& call) {
  live_.push_back(call);
  if (call.deadline != TimePoint::max()) deadlines_.Add(call);
  Dispatch(call);
}

void ThreadState::Abort(CallState& call, int code, const char* desc) {
  if (call.done) return;
  if (call.conn && call.stream) {
    Conn* conn = call.conn;
    Stream* s = call.stream;
    call.conn = nullptr;
    call.stream = nullptr;
    conn->Abandon(s);  // the server stops working on it
  }
  Complete(call, RpcError(code, desc));
}

void ThreadState::CancelCallsOf(const Context* ctx) {
  const auto* io = ex_.target<asio::io_context::executor_type>();
  if (!io || !io->running_in_this_thread()) {
    asio::post(ex_, [this, ctx] { CancelCallsOf(ctx); });
    return;
  }
  for (auto it = live_.begin(); it != live_.end();) {
    CallState& c = *it++;
    if (c.ctx.get() == ctx) Abort(c, kCanceled, "context canceled");
  }
}

void ThreadState::Complete(CallState& call, Status st) {
  if (call.done) return;
  call.done = true;
  call.result = std::move(st);
  deadlines_.Remove(call);
  if (call.pending_hook.is_linked()) pending_.erase(pending_.iterator_to(call));
  if (call.live_hook.is_linked()) live_.erase(live_.iterator_to(call));
  if (call.slot.is_connected()) call.slot.clear();
  if (call.pool) {
    call.pool->in_flight--;
    call.pool->Observe(clock_.Now() - call.begin);
    call.pool->stats->load.store(call.pool->Load(), std::memory_order_relaxed);
  }
  call.conn = nullptr;
  call.stream = nullptr;
  // Resumes the awaiting coroutine here, on its own thread; `call` may be gone afterwards.
  call.handler();
}

void ThreadState::ConnectAll() {
  Refresh();
  auto now = clock_.Now();
  for (auto& p : pools_) {
    if (p->Usable() == 0 && now - p->last_attempt >= kKickEvery) StartConnection(*p);
  }
}

bool ThreadState::AnyReady() {
  Refresh();
  for (auto& p : pools_) {
    if (p->Ready()) return true;
  }
  return false;
}

std::string ThreadState::LastError() const {
  for (const auto& p : pools_) {
    if (!p->last_error.empty()) return p->last_error;
  }
  return "";
}

void ThreadState::OnReady(Conn* c) {
  if (Pool* p = PoolOf(c)) {
    p->backoff.Reset();  // a success starts the back-off over
    p->last_error.clear();
  }
  DrainPending();
}

void ThreadState::OnDraining(Conn* c) {
  Pool* p = PoolOf(c);
  // GOAWAY: later calls need a connection of their own.
  if (p && !p->retired && p->Usable() == 0) StartConnection(*p);
  DrainPending();
}

void ThreadState::OnClosed(Conn* c, const std::string& error, bool was_ready) {
  Pool* p = PoolOf(c);
  if (!p) return;
  auto keep = p->Remove(c);
  if (shut_) return;
  if (p->retired) {
    if (p->conns.empty()) DropRetired(p);
    return;
  }
  p->last_error = error;
  if (p->Usable() == 0) {
    if (was_ready) {
      // A connection that was working broke: try again at once, then back off.
      StartConnection(*p);
    } else {
      ScheduleRetry(*p);
    }
  }
  DrainPending();
}

void ThreadState::OnStreamFreed(Conn* c) {
  if (!pending_.empty()) DrainPending();
  // Only a retired pool closes a connection its last call has left; those are all in
  // retired_, which is nearly always empty.
  for (auto& p : retired_) {
    if (!p->Holds(c)) continue;
    for (auto& conn : std::vector<std::shared_ptr<Conn>>(p->conns)) {
      if (conn->active() == 0) conn->Close("backend removed");
    }
    break;
  }
}

void ThreadState::Refresh() {
  uint64_t v = shared_->version.load(std::memory_order_acquire);
  if (v == version_) return;
  version_ = v;
  auto addrs = shared_->Addresses();
  std::vector<std::unique_ptr<Pool>> next;
  for (const auto& a : *addrs) {
    std::unique_ptr<Pool> p;
    for (auto& old : pools_) {
      if (old && old->addr == a) p = std::move(old);
    }
    if (!p) p = std::make_unique<Pool>(a, shared_->StatsFor(a.text), clock_.NewTimer(ex_));
    next.push_back(std::move(p));
  }
  for (auto& old : pools_) {
    if (!old) continue;
    old->retired = true;
    old->retry->Cancel();
    for (auto& c : std::vector<std::shared_ptr<Conn>>(old->conns)) {
      if (c->active() == 0) c->Close("backend removed");
    }
    if (!old->conns.empty()) retired_.push_back(std::move(old));
  }
  pools_ = std::move(next);
}

Pool* ThreadState::PoolOf(Conn* c) {
  for (auto* list : {&pools_, &retired_}) {
    for (auto& p : *list) {
      if (p && p->Holds(c)) return p.get();
    }
  }
  return nullptr;
}

void ThreadState::DropRetired(Pool* p) {
  for (auto it = retired_.begin(); it != retired_.end(); ++it) {
    if (it->get() == p) {
      // Destroyed later: this may run inside one of its connection's callbacks.
      asio::post(ex_, [gone = std::shared_ptr<Pool>(std::move(*it))] {});
      retired_.erase(it);
      return;
    }
  }
}

void ThreadState::StartConnection(Pool& p) {
  p.last_attempt = clock_.Now();
  auto c = shared_->runtime.connect(ex_, p.addr, this);
  p.conns.push_back(c);
  c->Connect(kConnectLimit);
}

void ThreadState::ScheduleRetry(Pool& p) {
  if (p.retry_armed) return;
  p.retry_armed = true;
  p.retry->At(clock_.Now() + p.backoff.Next(rng_), [this, pp = &p] {
    pp->retry_armed = false;
    if (!pp->retired && pp->Usable() == 0) StartConnection(*pp);
  });
}

void ThreadState::Dispatch(CallState& call) {
  if (call.done) return;
  Refresh();
  if (Pool* p = PickP2c(pools_, rng_)) {
    if (Conn* c = p->FreeConn()) return StartOn(call, *p, *c);
    // The server's stream limit is reached on every connection: open one more, or wait.
    bool connecting = p->Connecting();
    if (!connecting && p->Usable() < kMaxConnsPerAddress) StartConnection(*p);
    return Wait(call);
  }
  bool connecting = false;
  for (auto& p : pools_) connecting = connecting || p->Connecting();
  if (!connecting) {
    // Nothing ready and nothing under way: an attempt now, not at the end of the back-off,
    // so that calls find a backend that has come back (at most once a second).
    auto now = clock_.Now();
    for (auto& p : pools_) {
      if (p->Usable() == 0 && now - p->last_attempt >= kKickEvery) {
        StartConnection(*p);
        connecting = true;
      }
    }
  }
  if (connecting) return Wait(call);
  std::string why = LastError();
  if (why.empty()) why = pools_.empty() ? "no backend instance is available" : "connection error";
  Complete(call, RpcError(kUnavailable, why));
}

void ThreadState::Wait(CallState& call) {
  if (!call.pending_hook.is_linked()) pending_.push_back(call);
}

void ThreadState::DrainPending() {
  if (pending_.empty() || draining_) return;
  draining_ = true;
  // Each call either starts, waits again or fails; a fixed count keeps this bounded.
  for (size_t n = pending_.size(); n > 0 && !pending_.empty(); --n) {
    CallState& c = pending_.front();
    pending_.pop_front();
    Dispatch(c);
  }
  draining_ = false;
}

void ThreadState::StartOn(CallState& call, Pool& p, Conn& c) {
  const Shared& sh = *shared_;
  auto now = clock_.Now();
  // A call that waited for a stream until its deadline has nothing left to give the backend.
  if (call.deadline <= now) return Complete(call, RpcError(kDeadlineExceeded, "Deadline Exceeded"));
  CallHeaders headers(call, p.addr, sh.conf, sh.with_app_token, now);
  auto s = std::make_unique<Stream>();
  s->frame = std::move(call.frame);
  s->owner = &call;
  Stream* raw = s.get();
  call.pool = &p;
  call.conn = &c;
  call.stream = raw;
  p.in_flight++;
  p.stats->requests.fetch_add(1, std::memory_order_relaxed);
  p.stats->load.store(p.Load(), std::memory_order_relaxed);
  if (auto st = c.Start(std::move(s), headers.data(), headers.size()); !st) {
    call.conn = nullptr;
    call.stream = nullptr;
    Complete(call, st.error());
  }
}

}  // namespace platform::rpc
