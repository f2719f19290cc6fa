#include "platform/rpc/client.h"

#include <google/protobuf/message.h>

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include "platform/log/log.h"
#include "platform/profiling/recent_calls.h"
#include "platform/resilience/breaker.h"
#include "platform/rpc/discovery.h"
#include "platform/rpc/grpc_log.h"
#include "platform/rpc/h2_conn.h"
#include "platform/rpc/proto_json.h"
#include "platform/rpc/target.h"
#include "platform/rpc/utf8_fields.h"
#include "platform/trace/span.h"

namespace platform::rpc {
namespace {

namespace bi = boost::intrusive;
using Clock = std::chrono::steady_clock;

constexpr auto kSlowCall = std::chrono::milliseconds(500);
constexpr auto kDialWait = std::chrono::seconds(3);
constexpr auto kConnectLimit = std::chrono::seconds(3);
constexpr auto kFirstBackoff = std::chrono::seconds(1);
constexpr auto kMaxBackoff = std::chrono::seconds(120);
// A call that finds no ready connection may start an attempt at once, this often at most.
constexpr auto kKickEvery = std::chrono::seconds(1);
constexpr size_t kMaxAddresses = 32;
// Connections per address and thread when the server's stream limit is reached.
constexpr size_t kMaxConnsPerAddress = 4;
constexpr int kSlots = 64;
constexpr auto kServerSlack = std::chrono::milliseconds(20);
constexpr const char* kUserAgent = "tnbase-api-grpc/1.0";

std::string Join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::string GoQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool CountsAsFailure(int code) {
  return code == kDeadlineExceeded || code == kInternal || code == kUnavailable ||
         code == kDataLoss;
}

// Balancer figures of one address, summed over the threads for the statistics line.
struct AddrStats {
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> load{0};
};

class ThreadState;

// What every thread reads: settings, methods, the current addresses, and where each
// thread's own state is found without a lock.
struct Shared {
  config::RpcClientConf conf;
  std::string target;
  bool with_app_token = false;
  Observers observers;

  std::mutex mu;  // guards the members below; taken at set-up and on changes only
  std::deque<MethodRef> methods;
  std::shared_ptr<const std::vector<Address>> addresses = std::make_shared<std::vector<Address>>();
  std::map<std::string, std::unique_ptr<AddrStats>> stats;
  std::atomic<uint64_t> version{1};
  std::mt19937_64 rng{std::random_device{}()};

  std::atomic<Clock::rep> last_stat{0};

  // Threads find their state here: key is the io_context, published once per thread.
  struct Slot {
    std::atomic<bool> claimed{false};
    std::atomic<asio::execution_context*> key{nullptr};
    ThreadState* state = nullptr;
  };
  std::array<Slot, kSlots> slots;

  AddrStats* StatsFor(const std::string& addr) {
    std::lock_guard lk(mu);
    auto& s = stats[addr];
    if (!s) s = std::make_unique<AddrStats>();
    return s.get();
  }

  void SetAddresses(std::vector<Address> addrs) {
    std::vector<std::string> texts;
    {
      std::lock_guard lk(mu);
      if (addrs.size() > kMaxAddresses) {
        std::shuffle(addrs.begin(), addrs.end(), rng);
        addrs.resize(kMaxAddresses);
      }
      for (const auto& a : addrs) texts.push_back(a.text);
      addresses = std::make_shared<std::vector<Address>>(std::move(addrs));
      version.fetch_add(1, std::memory_order_release);
    }
    if (observers.recent) {
      observers.recent->RecordEvent("rpc " + target + ": backends [" + Join(texts, ", ") + "]");
    }
  }

  std::shared_ptr<const std::vector<Address>> Addresses() {
    std::lock_guard lk(mu);
    return addresses;
  }
};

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

// The breaker of one method on one thread: no thread waits for another's.
struct MethodThread {
  resilience::Breaker breaker;
};

struct Pool;

// One call in progress, living in the frame of the coroutine that awaits it.
struct CallState : StreamOwner {
  using DeadlineHook = bi::set_member_hook<bi::link_mode<bi::safe_link>>;
  using PendingHook = bi::list_member_hook<bi::link_mode<bi::safe_link>>;

  ThreadState* ts = nullptr;
  const MethodRef* method = nullptr;
  google::protobuf::Message* reply = nullptr;
  std::string frame;
  std::string traceparent;
  Clock::time_point begin;
  Clock::time_point deadline = Clock::time_point::max();
  ContextPtr ctx;

  Pool* pool = nullptr;
  H2Conn* conn = nullptr;
  Stream* stream = nullptr;
  bool done = false;
  bool sent = false;  // a stream was started: the backend may have seen the call
  Status result;
  Resume handler;

  asio::cancellation_slot slot;  // the awaiting coroutine's, cleared before resuming it

  DeadlineHook deadline_hook;
  PendingHook pending_hook;
  PendingHook live_hook;

  void OnStreamDone(const Status& st, const std::string& message) override;
};

struct ByDeadline {
  bool operator()(const CallState& a, const CallState& b) const { return a.deadline < b.deadline; }
};
using DeadlineSet =
    bi::multiset<CallState,
                 bi::member_hook<CallState, CallState::DeadlineHook, &CallState::deadline_hook>,
                 bi::compare<ByDeadline>>;
using PendingList =
    bi::list<CallState,
             bi::member_hook<CallState, CallState::PendingHook, &CallState::pending_hook>>;
using LiveList =
    bi::list<CallState, bi::member_hook<CallState, CallState::PendingHook, &CallState::live_hook>>;

// One backend address on one thread: its connections, its load, its reconnect rhythm.
struct Pool {
  Pool(const asio::any_io_executor& ex, Address a, AddrStats* s)
      : addr(std::move(a)), stats(s), retry(ex) {}
  Address addr;
  AddrStats* stats;
  std::vector<std::shared_ptr<H2Conn>> conns;
  int64_t ewma_us = 0;
  int64_t in_flight = 0;
  Clock::duration backoff = kFirstBackoff;
  Clock::time_point last_attempt{};
  bool retry_armed = false;
  std::string last_error;
  bool retired = false;  // gone from the address list; kept until its calls end
  asio::steady_timer retry;

  int64_t Load() const { return (ewma_us + 1) * (in_flight + 1); }
  void Observe(Clock::duration took) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    ewma_us = ewma_us == 0 ? us : (ewma_us * 9 + us) / 10;
  }
  bool Ready() const {
    for (const auto& c : conns) {
      if (c->state() == H2Conn::State::kReady) return true;
    }
    return false;
  }
  bool Connecting() const {
    for (const auto& c : conns) {
      if (c->state() == H2Conn::State::kConnecting) return true;
    }
    return false;
  }
  // Connections that take or will take calls (not draining, not closed).
  size_t Usable() const {
    size_t n = 0;
    for (const auto& c : conns) {
      auto s = c->state();
      if (s == H2Conn::State::kReady || s == H2Conn::State::kConnecting) ++n;
    }
    return n;
  }
};

// Everything of one client on one io thread. Only that thread touches it.
class ThreadState final : public ConnObserver {
 public:
  ThreadState(std::shared_ptr<Shared> shared, asio::any_io_executor ex)
      : shared_(std::move(shared)), ex_(std::move(ex)), timer_(ex_) {}

  ~ThreadState() { Shutdown(); }

  void Shutdown() {
    if (shut_) return;
    shut_ = true;
    timer_.cancel();
    for (auto* list : {&pools_, &retired_}) {
      for (auto& p : *list) {
        p->retry.cancel();
        for (auto& c : p->conns) c->Discard();
      }
    }
    pending_.clear();
    deadlines_.clear();
    live_.clear();
  }

  const std::shared_ptr<Shared>& shared() const { return shared_; }

  MethodThread& Method(const MethodRef& m) {
    if (methods_.size() <= m.index) methods_.resize(m.index + 1);
    auto& p = methods_[m.index];
    if (!p) p = std::make_unique<MethodThread>();
    return *p;
  }

  // Starts a call: it waits for a stream, runs on one, or fails at once.
  void Begin(CallState& call) {
    live_.push_back(call);
    if (call.deadline != Clock::time_point::max()) {
      deadlines_.insert(call);
      if (call.deadline < armed_at_) Arm(call.deadline);
    }
    Dispatch(call);
  }

  // Ends a call before its reply: deadline, cancellation.
  void Abort(CallState& call, int code, const char* desc) {
    if (call.done) return;
    if (call.conn && call.stream) {
      H2Conn* conn = call.conn;
      Stream* s = call.stream;
      call.conn = nullptr;
      call.stream = nullptr;
      conn->Abandon(s);  // RST_STREAM(CANCEL): the server stops working on it
    }
    Complete(call, RpcError(code, desc));
  }

  // The request's context was cancelled, perhaps on another thread: its calls here end.
  void CancelCallsOf(const Context* ctx) {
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

  // The call's outcome: its waits end and its coroutine resumes.
  void Complete(CallState& call, Status st) {
    if (call.done) return;
    call.done = true;
    call.result = std::move(st);
    if (call.deadline_hook.is_linked()) deadlines_.erase(deadlines_.iterator_to(call));
    if (call.pending_hook.is_linked()) pending_.erase(pending_.iterator_to(call));
    if (call.live_hook.is_linked()) live_.erase(live_.iterator_to(call));
    if (call.slot.is_connected()) call.slot.clear();
    if (call.pool) {
      call.pool->in_flight--;
      call.pool->Observe(Clock::now() - call.begin);
      call.pool->stats->load.store(call.pool->Load(), std::memory_order_relaxed);
    }
    call.conn = nullptr;
    call.stream = nullptr;
    // Resumes the awaiting coroutine here, on its own thread; `call` may be gone
    // afterwards.
    call.handler();
  }

  // Connects every address now (start-up wait).
  void ConnectAll() {
    Refresh();
    auto now = Clock::now();
    for (auto& p : pools_) {
      if (p->Usable() == 0 && now - p->last_attempt >= kKickEvery) StartConnection(*p);
    }
  }

  bool AnyReady() {
    Refresh();
    for (auto& p : pools_) {
      if (p->Ready()) return true;
    }
    return false;
  }

  std::string LastError() const {
    for (const auto& p : pools_) {
      if (!p->last_error.empty()) return p->last_error;
    }
    return "";
  }

  // ConnObserver.
  void OnReady(H2Conn* c) override {
    if (Pool* p = PoolOf(c)) {
      p->backoff = kFirstBackoff;  // a success resets the back-off
      p->last_error.clear();
    }
    DrainPending();
  }
  void OnDraining(H2Conn* c) override {
    Pool* p = PoolOf(c);
    // GOAWAY: later calls need a connection of their own.
    if (p && !p->retired && p->Usable() == 0) StartConnection(*p);
    DrainPending();
  }
  void OnClosed(H2Conn* c, const std::string& error, bool was_ready) override {
    Pool* p = PoolOf(c);
    if (!p) return;
    auto keep = Remove(*p, c);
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
  void OnStreamFreed(H2Conn* c) override {
    if (!pending_.empty()) DrainPending();
    Pool* p = PoolOf(c);
    if (p && p->retired) {
      for (auto& conn : std::vector<std::shared_ptr<H2Conn>>(p->conns)) {
        if (conn->active() == 0) conn->Close("backend removed");
      }
    }
  }

 private:
  // Follows a change of the address list: new addresses get a pool, removed ones finish
  // their calls and close.
  void Refresh() {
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
      if (!p) p = std::make_unique<Pool>(ex_, a, shared_->StatsFor(a.text));
      next.push_back(std::move(p));
    }
    for (auto& old : pools_) {
      if (!old) continue;
      old->retired = true;
      old->retry.cancel();
      for (auto& c : std::vector<std::shared_ptr<H2Conn>>(old->conns)) {
        if (c->active() == 0) c->Close("backend removed");
      }
      if (!old->conns.empty()) retired_.push_back(std::move(old));
    }
    pools_ = std::move(next);
  }

  Pool* PoolOf(H2Conn* c) {
    for (auto* list : {&pools_, &retired_}) {
      for (auto& p : *list) {
        if (!p) continue;
        for (auto& x : p->conns) {
          if (x.get() == c) return p.get();
        }
      }
    }
    return nullptr;
  }

  std::shared_ptr<H2Conn> Remove(Pool& p, H2Conn* c) {
    std::shared_ptr<H2Conn> keep;
    for (auto it = p.conns.begin(); it != p.conns.end(); ++it) {
      if (it->get() == c) {
        keep = std::move(*it);
        p.conns.erase(it);
        break;
      }
    }
    return keep;
  }

  void DropRetired(Pool* p) {
    for (auto it = retired_.begin(); it != retired_.end(); ++it) {
      if (it->get() == p) {
        // Destroyed later: this may run inside one of its connection's callbacks.
        asio::post(ex_, [gone = std::shared_ptr<Pool>(std::move(*it))] {});
        retired_.erase(it);
        return;
      }
    }
  }

  void StartConnection(Pool& p) {
    p.last_attempt = Clock::now();
    auto c = std::make_shared<H2Conn>(ex_, p.addr, this);
    p.conns.push_back(c);
    c->Connect(kConnectLimit);
  }

  // Reconnects after a jittered, growing back-off (1 s up to 120 s).
  void ScheduleRetry(Pool& p) {
    if (p.retry_armed) return;
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    auto wait = std::chrono::duration_cast<Clock::duration>(p.backoff * jitter(rng_));
    p.backoff = std::min<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(p.backoff * 1.6), kMaxBackoff);
    p.retry_armed = true;
    p.retry.expires_after(wait);
    p.retry.async_wait([this, pp = &p](const boost::system::error_code& ec) {
      if (ec) return;
      pp->retry_armed = false;
      if (!pp->retired && pp->Usable() == 0) StartConnection(*pp);
    });
  }

  // Power of two choices over the pools with a ready connection.
  Pool* Pick() {
    std::array<Pool*, kMaxAddresses> ready;
    size_t n = 0;
    for (auto& p : pools_) {
      if (n < ready.size() && p->Ready()) ready[n++] = p.get();
    }
    if (n <= 1) return n ? ready[0] : nullptr;
    std::uniform_int_distribution<size_t> d(0, n - 1);
    size_t a = d(rng_), b = d(rng_);
    if (a == b) b = (a + 1) % n;
    return ready[a]->Load() <= ready[b]->Load() ? ready[a] : ready[b];
  }

  H2Conn* FreeConn(Pool& p) {
    H2Conn* best = nullptr;
    for (auto& c : p.conns) {
      if (c->CanStart() && (!best || c->active() < best->active())) best = c.get();
    }
    return best;
  }

  void Dispatch(CallState& call) {
    if (call.done) return;
    Refresh();
    if (Pool* p = Pick()) {
      if (H2Conn* c = FreeConn(*p)) return StartOn(call, *p, *c);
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
      auto now = Clock::now();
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

  void Wait(CallState& call) {
    if (!call.pending_hook.is_linked()) pending_.push_back(call);
  }

  void DrainPending() {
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

  void StartOn(CallState& call, Pool& p, H2Conn& c) {
    const Shared& sh = *shared_;
    std::string timeout;
    nghttp2_nv nv[12];
    size_t n = 0;
    // Values that change with every call are not indexed: they would only churn HPACK's
    // table of both sides.
    auto add = [&](std::string_view name, std::string_view value, bool value_static,
                   bool per_call = false) {
      nv[n++] = nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                           reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                           value.size(),
                           static_cast<uint8_t>(NGHTTP2_NV_FLAG_NO_COPY_NAME |
                                                (value_static ? NGHTTP2_NV_FLAG_NO_COPY_VALUE : 0) |
                                                (per_call ? NGHTTP2_NV_FLAG_NO_INDEX : 0))};
    };
    add(":method", "POST", true);
    add(":scheme", "http", true);
    add(":path", call.method->path, true);  // owned by the client, as long as any stream
    add(":authority", p.addr.authority, false);
    add("content-type", "application/grpc", true);
    add("te", "trailers", true);
    add("user-agent", kUserAgent, true);
    if (call.deadline != Clock::time_point::max()) {
      // A little slack for the server: our own timer ends the call and resets the stream,
      // so the reply "DeadlineExceeded" never races the request's own time limit from a
      // server whose clock reads a little early.
      timeout = GrpcTimeout(call.deadline - Clock::now() + kServerSlack);
      add("grpc-timeout", timeout, false, true);
    }
    if (!call.traceparent.empty()) add("traceparent", call.traceparent, false, true);
    if (sh.with_app_token) {
      add("app", sh.conf.App, true);
      add("token", sh.conf.Token, true);
    }
    auto s = std::make_unique<Stream>();
    s->frame = std::move(call.frame);
    s->owner = &call;
    Stream* raw = s.get();
    call.pool = &p;
    call.conn = &c;
    call.stream = raw;
    call.sent = true;
    p.in_flight++;
    p.stats->requests.fetch_add(1, std::memory_order_relaxed);
    p.stats->load.store(p.Load(), std::memory_order_relaxed);
    if (auto st = c.Start(std::move(s), nv, n); !st) {
      call.conn = nullptr;
      call.stream = nullptr;
      Complete(call, st.error());
    }
  }

  void Arm(Clock::time_point t) {
    armed_at_ = t;
    timer_.expires_at(t);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;  // re-armed for an earlier deadline, or shut down
      OnTimer();
    });
  }

  void OnTimer() {
    armed_at_ = Clock::time_point::max();
    auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->deadline <= now) {
      Abort(*deadlines_.begin(), kDeadlineExceeded, "Deadline Exceeded");
    }
    if (!deadlines_.empty()) Arm(deadlines_.begin()->deadline);
  }

  std::shared_ptr<Shared> shared_;
  asio::any_io_executor ex_;
  uint64_t version_ = 0;
  std::vector<std::unique_ptr<Pool>> pools_;
  std::vector<std::unique_ptr<Pool>> retired_;
  std::vector<std::unique_ptr<MethodThread>> methods_;
  PendingList pending_;
  LiveList live_;
  DeadlineSet deadlines_;
  asio::steady_timer timer_;
  Clock::time_point armed_at_ = Clock::time_point::max();
  std::mt19937_64 rng_{std::random_device{}()};
  bool draining_ = false;
  bool shut_ = false;
};

void CallState::OnStreamDone(const Status& st, const std::string& message) {
  stream = nullptr;
  conn = nullptr;
  if (st && !reply->ParseFromString(message)) {
    ts->Complete(*this, RpcError(kInternal, "grpc: failed to unmarshal the received message"));
    return;
  }
  ts->Complete(*this, st);
}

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
      for (auto& slot : shared->slots) {
        if (slot.state == state.get()) slot.key.store(nullptr, std::memory_order_release);
      }
      state->Shutdown();
    }
    states_.clear();
  }

  std::mutex mu_;
  std::map<Shared*, std::unique_ptr<ThreadState>> states_;
};

class ClientImpl : public Client {
 public:
  explicit ClientImpl(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  const MethodRef& Register(const std::string& path) override {
    std::lock_guard lk(shared_->mu);
    for (const auto& m : shared_->methods) {
      if (m.path == path) return m;
    }
    return shared_->methods.emplace_back(path, CallName(shared_->target, path),
                                         shared_->methods.size(), shared_->observers.metrics);
  }

  asio::awaitable<Status> Call(const ContextPtr& ctx, const MethodRef& m,
                               const google::protobuf::Message& request,
                               google::protobuf::Message& reply) override {
    auto ex = co_await asio::this_coro::executor;
    ThreadState& ts = StateFor(ex);
    auto begin = Clock::now();
    MethodThread& mt = ts.Method(m);
    // The call's client span; ended once below with the call's code.
    auto span = trace::ClientSpan::Start(ctx.get(), m.path, m.call_name);
    Status result;
    int code = kOk;
    if (!StringFieldsAreUtf8(request)) {
      // Refused here, as gRPC clients do: the backend would only answer Internal.
      result =
          RpcError(kInternal, "grpc: error while marshaling: string field contains invalid UTF-8");
      code = kInternal;
    } else if (!mt.breaker.Allow()) {
      result = Err(kUnavailable, "circuit breaker is open");
      // The span and the metrics sit outside the breaker and see an error that carries no
      // gRPC status, which gRPC counts as Unknown.
      code = kUnknown;
    } else {
      CallState call;
      call.ts = &ts;
      call.method = &m;
      call.reply = &reply;
      call.begin = begin;
      call.ctx = ctx;
      size_t size = request.ByteSizeLong();
      call.frame.reserve(5 + size);
      AppendFramePrefix(call.frame, size);
      call.frame.resize(5 + size);
      request.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(call.frame.data() + 5));
      if (ctx) call.deadline = ctx->deadline();
      if (shared_->conf.Timeout > 0) {
        call.deadline =
            std::min(call.deadline, begin + std::chrono::milliseconds(shared_->conf.Timeout));
      }
      // The client span's id and the trace's sampled flag.
      call.traceparent = span.traceparent();
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
          [&call, &ts](auto handler) {
            call.slot = asio::get_associated_cancellation_slot(handler);
            call.handler.Set(std::move(handler));
            if (call.slot.is_connected()) {
              call.slot.assign([&call](asio::cancellation_type) {
                call.ts->Abort(call, kCanceled, "context canceled");
              });
            }
            if (call.ctx) {
              call.ctx->OnCancel([t = &ts, c = call.ctx.get()] { t->CancelCallsOf(c); });
            }
            if (call.ctx && call.ctx->cancelled()) {
              ts.Complete(call, RpcError(kCanceled, "context canceled"));
              return;
            }
            if (call.deadline <= Clock::now()) {
              ts.Complete(call, RpcError(kDeadlineExceeded, "Deadline Exceeded"));
              return;
            }
            ts.Begin(call);
          },
          asio::use_awaitable);
      if (ctx) ctx->ClearOnCancel();
      result = std::move(call.result);
      code = result ? kOk : result.error().code;
      // A call that never got a stream (no connection to any backend) taught nothing
      // about the backend and cost it nothing: it counts neither way, so that an outage
      // does not leave the breaker open long after the backend is back.
      if (call.sent && CountsAsFailure(code)) {
        mt.breaker.MarkFailure();
      } else if (call.sent) {
        mt.breaker.MarkSuccess();
      }
    }
    span.End(code);
    Finish(ctx, m, request, reply, begin, result, code);
    MaybeLogStats();
    co_return result;
  }

  const std::string& target() const override { return shared_->target; }

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Discovery> discovery_;

  ThreadState& StateFor(const asio::any_io_executor& ex) {
    asio::execution_context* key = &asio::query(ex, asio::execution::context);
    for (auto& slot : shared_->slots) {
      if (slot.key.load(std::memory_order_acquire) == key) return *slot.state;
    }
    // First call on this thread: make its state and publish it for the next calls. The
    // timer, socket and resolver services come first, so that ours, newer, is shut down
    // before them and closes its sockets while they still work.
    if (!asio::has_service<ClientStates>(*key)) {
      asio::steady_timer timer(ex);
      asio::generic::stream_protocol::socket socket(ex);
      asio::ip::tcp::resolver resolver(ex);
    }
    ThreadState& ts = asio::use_service<ClientStates>(*key).Get(shared_, ex);
    for (auto& slot : shared_->slots) {
      bool expected = false;
      if (slot.claimed.compare_exchange_strong(expected, true)) {
        slot.state = &ts;
        slot.key.store(key, std::memory_order_release);
        break;
      }
    }
    return ts;
  }

 private:
  void Finish(const ContextPtr& ctx, const MethodRef& m, const google::protobuf::Message& request,
              const google::protobuf::Message& reply, Clock::time_point begin, const Status& result,
              int code) {
    auto took = Clock::now() - begin;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(took);
    const std::string& name = m.call_name;
    profiling::RecentCalls* recent = shared_->observers.recent;
    auto fields = [&] {
      return log::Fields{ctx ? ctx->trace_id : "", ctx ? ctx->span_id : "", us};
    };
    if (!result) {
      std::string line =
          "fail - " + name + " - " + TextLine(request) + " - " + result.error().message;
      log::Info(line, fields());
      if (recent) recent->RecordEvent(line);
    } else if (took > kSlowCall) {
      log::Slow(
          "[RPC] ok - slowcall - " + name + " - " + TextLine(request) + " - " + TextLine(reply),
          fields());
    }
    if (recent) {
      recent->RecordRequest(name + " " + std::to_string(us.count() / 1000) + "ms " +
                            (result ? "OK" : result.error().message));
    }
    m.series.Observe(code, static_cast<double>(us.count()) / 1000.0);
  }

  void MaybeLogStats() {
    auto now = Clock::now().time_since_epoch().count();
    auto last = shared_->last_stat.load(std::memory_order_relaxed);
    if (now - last < std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)).count())
      return;
    if (!shared_->last_stat.compare_exchange_strong(last, now)) return;
    if (last == 0) return;  // the first minute starts now
    std::vector<std::string> parts;
    auto addrs = shared_->Addresses();
    for (const auto& a : *addrs) {
      AddrStats* s = shared_->StatsFor(a.text);
      parts.push_back("conn: " + a.text + ", load: " + std::to_string(s->load.load()) +
                      ", reqs: " + std::to_string(s->requests.exchange(0)));
    }
    log::Stat("p2c - " + Join(parts, "; "));
  }
};

// Waits up to `limit` for any backend to be ready, on a private io_context: the io
// threads are not running yet at start-up.
Status WaitReady(ClientImpl& client, Clock::time_point deadline) {
  asio::io_context io(1);
  ThreadState& ts = client.StateFor(io.get_executor());
  ts.ConnectAll();
  while (Clock::now() < deadline) {
    if (ts.AnyReady()) return {};
    io.run_for(std::chrono::milliseconds(20));
    io.restart();
    ts.ConnectAll();  // addresses found by discovery since, and retries of failed ones
  }
  return Err("context deadline exceeded");
}

}  // namespace

std::string CallName(const std::string& target, const std::string& method) {
  std::string joined = target + "/" + method;
  std::string out;
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

Result<std::string> BuildTarget(const config::RpcClientConf& conf) {
  if (!conf.Endpoints.empty()) return "direct:///" + Join(conf.Endpoints, ",");
  if (!conf.Target.empty()) return conf.Target;
  if (conf.Etcd.Hosts.empty()) return Err("empty etcd hosts");
  if (conf.Etcd.Key.empty()) return Err("empty etcd key");
  return "discov://" + Join(conf.Etcd.Hosts, ",") + "/" + conf.Etcd.Key;
}

Result<std::shared_ptr<Client>> Client::Create(const config::RpcClientConf& conf,
                                               Observers observers) {
  RouteGrpcLogs();
  auto target = BuildTarget(conf);
  if (!target) return target.error();
  auto parsed = ParseTarget(*target);
  if (!parsed) return parsed.error();
  auto shared = std::make_shared<Shared>();
  shared->conf = conf;
  shared->target = *target;
  shared->with_app_token = !conf.App.empty() && !conf.Token.empty();
  shared->observers = observers;
  auto client = std::make_shared<ClientImpl>(shared);
  if (parsed->discovery) {
    // A target written as "discov://hosts/key" names the members and the key; the Etcd
    // section, when given, adds the account and TLS.
    config::EtcdConf etcd = conf.Etcd;
    if (!conf.Target.empty()) {
      etcd.Hosts = parsed->etcd_hosts;
      etcd.Key = parsed->etcd_key;
    }
    std::weak_ptr<Shared> weak = shared;
    auto d = Discovery::Start(etcd, [weak](std::vector<std::string> texts) {
      auto s = weak.lock();
      if (!s) return;
      std::vector<Address> addrs;
      for (const auto& t : texts) {
        auto a = ParseHostPort(t);
        if (a) {
          addrs.push_back(std::move(*a));
        } else {
          log::Error("discovery: " + a.error().message);
        }
      }
      s->SetAddresses(std::move(addrs));
    });
    if (!d) return d.error();
    client->discovery_ = std::move(*d);
  } else {
    shared->SetAddresses(std::move(parsed->addresses));
  }
  if (!conf.NonBlock) {
    if (auto st = WaitReady(*client, Clock::now() + kDialWait); !st) {
      const std::string& t = *target;
      std::string service = t;
      size_t last = t.rfind('/');
      if (last != std::string::npos && last != 0 && last != t.size() - 1)
        service = t.substr(last + 1);
      return Err("rpc dial: " + t + ", error: " + st.error().message + ", make sure rpc service " +
                 GoQuote(service) + " is already started");
    }
  }
  return std::shared_ptr<Client>(client);
}

}  // namespace platform::rpc
