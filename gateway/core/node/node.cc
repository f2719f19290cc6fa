#include "gateway/core/node/node.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "iputil/iputil.h"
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
constexpr std::chrono::milliseconds kFirstRetry{1000};
constexpr std::chrono::milliseconds kMaxRetry{30000};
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

std::chrono::milliseconds Jittered(std::chrono::milliseconds d) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_real_distribution<double> f(0.75, 1.25);
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(d.count()) * f(rng)));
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
      stopped_ = true;
      client = client_;
    }
    if (client) client->Cancel();
    cv_.notify_all();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kStopBound, [this] { return !client_ && !registering_; });
  }
  bool stopped() const { return stopped_; }
  const std::atomic<bool>& flag() const { return stopped_; }
  // A registration attempt begins; false when the service has stopped.
  bool Begin() {
    std::lock_guard lk(mu_);
    registering_ = !stopped_;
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
    if (stopped_ && client_) client_->Cancel();
  }
  void Detach() {
    std::lock_guard lk(mu_);
    client_.reset();
    cv_.notify_all();
  }
  // Waits `d` unless the service stops first; true when it stopped.
  bool Sleep(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [this] { return stopped_.load(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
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
      stop(std::move(stop)) {}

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
  opts.cancel = &stop->flag();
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
  auto [key, value] = getRegisterKey();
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
      client->KeepAlive(leaseId, stop->flag());
      // Stopped, or the lease is lost (revoked, or no etcd member renewed it within its
      // time to live): it is revoked either way (normally it is gone by then).
      revoke(*client);
      if (stop->stopped()) break;
      stop->Detach();
      // A lease lost as soon as it was taken is not taken again at once, round after round.
      if (std::chrono::steady_clock::now() - kept_from < kFirstRetry &&
          stop->Sleep(Jittered(kFirstRetry))) {
        break;
      }
      client = registerAgain();
      if (!client) break;
      if (!stop->stopped()) {
        std::printf("重新创建链接");
        std::fflush(stdout);
      }
    }
    std::printf("服务主动关闭\n");
    std::fflush(stdout);
  } catch (const std::exception& e) {
    platform::log::Error(std::string("keep-alive task fault: ") + e.what());
  }
  stop->Detach();
}

std::shared_ptr<platform::etcd::Client> Publisher::registerAgain() {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds backoff = kFirstRetry;
  std::optional<Clock::time_point> reported_at;
  bool answered_before = false;
  for (;;) {
    if (!stop->Begin()) return nullptr;
    Clock::time_point started = Clock::now();
    std::chrono::milliseconds pause = Jittered(backoff);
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
    if (!reported_at || Clock::now() - *reported_at >= kRetryReportEvery) {
      platform::log::Error("gateway/core/node/node.cc: KeepAlive: " + client.error().message);
      reported_at = Clock::now();
    }
    Clock::time_point next = started + pause;
    if (answered) {
      // etcd answered but refused: wait before asking again, from the first back-off when
      // it has only just come back (it may need a moment to be ready).
      if (!answered_before) backoff = kFirstRetry;
      next = Clock::now() + Jittered(backoff);
    }
    answered_before = answered;
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    if (rest.count() > 0 && stop->Sleep(rest)) return nullptr;
    backoff = std::min(backoff * 2, kMaxRetry);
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

Node NewNode(const std::vector<std::string>& endpoints, const std::string& user,
             const std::string& password) {
  platform::etcd::Options opts;
  opts.endpoints = endpoints.empty() ? kDefaultEndpoints : endpoints;
  opts.dial_timeout = kDefaultDialTimeout;
  opts.user = user;  // used only when both are given
  opts.password = password;
  return NewNodeWithConfig(opts);
}

Node NewNodeWithConfig(const platform::etcd::Options& config) {
  auto client = platform::etcd::Client::Connect(config);
  if (!client) {
    platform::log::StdLog("Error: cannot connect to etcd: " + client.error().message);
    std::fflush(stdout);
    std::_Exit(1);
  }
  Node n;
  n.Client = std::move(*client);
  n.config = config;
  return n;
}

}  // namespace node
