#include "gateway/core/node/node.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "iputil/iputil.h"
#include "platform/base/backoff.h"
#include "platform/base/held_back.h"
#include "platform/base/stop.h"
#include "platform/log/log.h"

namespace node {
namespace {

const std::vector<std::string> kDefaultEndpoints = {"http://127.0.0.1:2379"};
constexpr auto kDefaultDialTimeout = std::chrono::seconds(5);
// Shutdown waits this long at most for the revoke.
constexpr auto kStopBound = std::chrono::seconds(2);
// Registering again after a lost lease: attempts start this far apart, from the first
// value doubling up to the last, jittered by up to a quarter either way. While etcd
// cannot be reached the wait is spent dialing, so the key is back as soon as it answers.
constexpr platform::Backoff::Policy kRetry{.first = std::chrono::seconds(1),
                                           .max = std::chrono::seconds(30)};
// A failure to register again is logged at most this often.
constexpr auto kRetryReportEvery = std::chrono::minutes(1);

std::string LocalTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The gateway registration's lines: standard output and the service log.
Publisher::Events GatewayEvents() {
  Publisher::Events e;
  e.retry_failed = [](const platform::Error& err) {
    platform::log::Error("gateway/core/node/node.cc: KeepAlive: " + err.message);
  };
  e.registered_again = [] {
    std::printf("重新创建链接");
    std::fflush(stdout);
  };
  e.stopped = [] {
    std::printf("服务主动关闭\n");
    std::fflush(stdout);
  };
  return e;
}

}  // namespace

// The stop signal: handed to whichever keep-alive task is current, be it keeping a lease
// alive or trying to register again.
class StopQueue {
 public:
  // Signals the task and waits (bounded) until it has revoked the lease, or has ended a
  // registration attempt in progress.
  void Send() {
    std::shared_ptr<platform::etcd::Client> client;
    {
      std::unique_lock lk(mu_);
      signal_.Stop();
      client = client_;
    }
    if (client) client->Cancel();
    cv_.notify_all();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kStopBound, [this] { return !client_ && !registering_; });
  }
  bool stopped() const { return signal_.stopped(); }
  std::stop_token token() const { return signal_.token(); }
  // A registration attempt begins; false when the service has stopped.
  bool Begin() {
    std::lock_guard lk(mu_);
    registering_ = !signal_.stopped();
    return registering_;
  }
  // The attempt failed.
  void End() {
    std::lock_guard lk(mu_);
    registering_ = false;
    cv_.notify_all();
  }
  // The task now keeps `c`'s lease alive (the attempt, if any, succeeded).
  void Attach(std::shared_ptr<platform::etcd::Client> c) {
    std::lock_guard lk(mu_);
    client_ = std::move(c);
    registering_ = false;
    if (signal_.stopped() && client_) client_->Cancel();
  }
  void Detach() {
    std::lock_guard lk(mu_);
    client_.reset();
    cv_.notify_all();
  }
  // Waits `d` unless the service stops first; true when it stopped.
  bool Sleep(platform::StopClock::duration d) const { return signal_.SleepFor(d); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // the task's state changed (for Send)
  platform::StopSignal signal_;
  bool registering_ = false;
  std::shared_ptr<platform::etcd::Client> client_;
};

std::string createServerRegisterKey(const std::string& scheme, const std::string& code,
                                    const std::string& addr) {
  return scheme + "/" + code + "@" + addr;
}

std::string RegisterKey(const std::string& code, const std::string& ser_addr,
                        const std::string& ser_port) {
  std::string addr = ser_addr.empty() ? "http://" + iputil::InternalIp() : ser_addr;
  std::string port = ser_port.empty() ? "80" : ser_port;
  return createServerRegisterKey("etcd:///com.gateway", code, addr + ":" + port);
}

Publisher::Publisher(std::string code, std::string port, std::vector<std::string> endpoints,
                     std::shared_ptr<StopQueue> stop, platform::etcd::Options access,
                     int64_t lease_ttl)
    : code(std::move(code)),
      serPort(std::move(port)),
      endpoints(std::move(endpoints)),
      access(std::move(access)),
      lease_ttl(lease_ttl),
      stop(std::move(stop)),
      events(GatewayEvents()) {}

Publisher::Publisher(Entry entry, Events events, std::vector<std::string> endpoints,
                     std::shared_ptr<StopQueue> stop, platform::etcd::Options access,
                     int64_t lease_ttl)
    : endpoints(std::move(endpoints)),
      access(std::move(access)),
      lease_ttl(lease_ttl),
      stop(std::move(stop)),
      entry(std::move(entry)),
      events(std::move(events)) {}

std::pair<std::string, std::string> Publisher::getRegisterKey() const {
  return {RegisterKey(code, serAddr, serPort), LocalTime()};
}

platform::Status Publisher::Register() {
  auto client = enroll(kDefaultDialTimeout);
  if (!client) return client.error();
  return keepAliveAsync(std::move(*client));
}

platform::Result<std::shared_ptr<platform::etcd::Client>> Publisher::enroll(
    std::chrono::milliseconds dial_timeout, bool* answered) {
  platform::etcd::Options opts = access;
  opts.endpoints = endpoints;
  opts.dial_timeout = dial_timeout;
  opts.cancel = stop->token();
  auto client = platform::etcd::Client::Connect(opts);
  if (!client) return client.error();
  if (answered) *answered = true;
  std::shared_ptr<platform::etcd::Client> c = std::move(*client);
  if (auto st = register_(*c); !st) return st.error();
  return c;
}

platform::Status Publisher::register_(platform::etcd::Client& client) {
  auto lease = client.Grant(lease_ttl);
  if (!lease) return lease.error();
  leaseId = *lease;
  auto [key, value] = entry ? entry() : getRegisterKey();
  return client.Put(key, value, leaseId);
}

void Publisher::revoke(platform::etcd::Client& client) {
  if (auto st = client.Revoke(leaseId); !st) {
    platform::log::Error("gateway/core/node/node.cc: revoke: " + st.error().message);
  }
}

platform::Status Publisher::keepAliveAsync(std::shared_ptr<platform::etcd::Client> client) {
  stop->Attach(client);
  std::thread([self = shared_from_this(), client] { self->keepAlive(client); }).detach();
  return {};
}

void Publisher::keepAlive(std::shared_ptr<platform::etcd::Client> client) {
  try {
    for (;;) {
      auto kept_from = std::chrono::steady_clock::now();
      auto kept = client->KeepAlive(leaseId, stop->token());
      // Stopped, or the lease is lost (revoked, or no etcd member renewed it within its
      // time to live): it is revoked either way (normally it is gone by then).
      revoke(*client);
      if (stop->stopped()) break;
      stop->Detach();
      if (events.lost) events.lost(kept ? platform::Err("lease lost") : kept.error());
      // A lease lost as soon as it was taken is not taken again at once, round after round.
      if (std::chrono::steady_clock::now() - kept_from < kRetry.first &&
          stop->Sleep(platform::Jitter(kRetry.first, kRetry.jitter))) {
        break;
      }
      client = registerAgain();
      if (!client) break;
      if (!stop->stopped() && events.registered_again) events.registered_again();
    }
    if (events.stopped) events.stopped();
  } catch (const std::exception& e) {
    platform::log::Error(std::string("keep-alive task fault: ") + e.what());
  }
  stop->Detach();
}

std::shared_ptr<platform::etcd::Client> Publisher::registerAgain() {
  using Clock = std::chrono::steady_clock;
  platform::Backoff backoff(kRetry);
  platform::HeldBack failures(kRetryReportEvery);
  bool answered_before = false;
  for (;;) {
    if (!stop->Begin()) return nullptr;
    Clock::time_point started = Clock::now();
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(backoff.Wait());
    // Dialing for the whole pause keeps the connection being retried meanwhile.
    bool answered = false;
    auto client =
        enroll(std::max<std::chrono::milliseconds>(kDefaultDialTimeout, pause), &answered);
    if (client) {
      stop->Attach(*client);
      return std::move(*client);
    }
    stop->End();
    if (stop->stopped()) return nullptr;
    if (failures.Occurred(Clock::now()) && events.retry_failed) {
      events.retry_failed(client.error());
    }
    Clock::time_point next = started + pause;
    if (answered) {
      // etcd answered but refused: wait before asking again, from the first back-off when
      // it has only just come back (it may need a moment to be ready).
      if (!answered_before) backoff.Reset();
      next = Clock::now() + backoff.Wait();
    }
    answered_before = answered;
    if (next > Clock::now() && stop->Sleep(next - Clock::now())) return nullptr;
    backoff.Grow();
  }
}

platform::Result<std::function<void()>> Node::Register(const std::string& serverCode,
                                                       const std::string& serverPort) {
  std::vector<std::string> eps = Client ? Client->endpoints() : std::vector<std::string>{};
  if (eps.empty()) eps = kDefaultEndpoints;
  auto stop = std::make_shared<StopQueue>();
  auto p = std::make_shared<Publisher>(serverCode, serverPort, eps, stop, config, lease_ttl);
  if (auto st = p->Register(); !st) return st.error();
  return std::function<void()>([stop] { stop->Send(); });
}

platform::Result<std::function<void()>> KeepRegistered(Publisher::Entry entry,
                                                       Publisher::Events events,
                                                       platform::etcd::Options access,
                                                       int64_t lease_ttl) {
  auto stop = std::make_shared<StopQueue>();
  std::vector<std::string> eps = access.endpoints;
  auto p = std::make_shared<Publisher>(std::move(entry), std::move(events), std::move(eps), stop,
                                       std::move(access), lease_ttl);
  if (auto st = p->Register(); !st) return st.error();
  return std::function<void()>([stop] { stop->Send(); });
}

platform::Result<Node> NewNode(const std::vector<std::string>& endpoints, const std::string& user,
                               const std::string& password) {
  platform::etcd::Options opts;
  opts.endpoints = endpoints.empty() ? kDefaultEndpoints : endpoints;
  opts.dial_timeout = kDefaultDialTimeout;
  opts.user = user;  // used only when both are given
  opts.password = password;
  return NewNodeWithConfig(opts);
}

platform::Result<Node> NewNodeWithConfig(const platform::etcd::Options& config) {
  auto client = platform::etcd::Client::Connect(config);
  if (!client) return client.error();
  Node n;
  n.Client = std::move(*client);
  n.config = config;
  return n;
}

}  // namespace node
