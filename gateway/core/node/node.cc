#include "gateway/core/node/node.h"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "iputil/iputil.h"
#include "platform/log/log.h"

namespace node {
namespace {

const std::vector<std::string> kDefaultEndpoints = {"http://127.0.0.1:2379"};
constexpr auto kDefaultDialTimeout = std::chrono::seconds(5);
// Shutdown waits this long at most for the revoke.
constexpr auto kStopBound = std::chrono::seconds(2);

std::string LocalTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// The stop signal: handed to whichever keep-alive task is current.
class StopQueue {
 public:
  // Signals the current task and waits (bounded) until it has revoked the lease.
  void Send() {
    std::shared_ptr<platform::etcd::Client> client;
    {
      std::unique_lock lk(mu_);
      stopped_ = true;
      client = client_;
    }
    if (client) client->Cancel();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kStopBound, [this] { return !client_; });
  }
  bool stopped() const { return stopped_; }
  const std::atomic<bool>& flag() const { return stopped_; }
  // The task now current, or none.
  void Attach(std::shared_ptr<platform::etcd::Client> c) {
    std::lock_guard lk(mu_);
    client_ = std::move(c);
    if (stopped_ && client_) client_->Cancel();
  }
  void Detach() {
    std::lock_guard lk(mu_);
    client_.reset();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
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
                     std::shared_ptr<StopQueue> stop)
    : code(std::move(code)),
      serPort(std::move(port)),
      endpoints(std::move(endpoints)),
      stop(std::move(stop)) {}

std::pair<std::string, std::string> Publisher::getRegisterKey() const {
  return {RegisterKey(code, serAddr, serPort), LocalTime()};
}

platform::Status Publisher::Register() {
  platform::etcd::Options opts;
  opts.endpoints = endpoints;
  opts.dial_timeout = kDefaultDialTimeout;
  auto client = platform::etcd::Client::Connect(opts);
  if (!client) return client.error();
  std::shared_ptr<platform::etcd::Client> c = std::move(*client);
  if (auto st = register_(*c); !st) return st;
  return keepAliveAsync(c);
}

platform::Status Publisher::register_(platform::etcd::Client& client) {
  auto lease = client.Grant(kLeaseTtl);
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
  auto self = shared_from_this();
  std::thread([self, client] {
    try {
      auto st = client->KeepAlive(self->leaseId, self->stop->flag());
      if (self->stop->stopped()) {
        self->revoke(*client);
        std::printf("服务主动关闭\n");
        std::fflush(stdout);
        self->stop->Detach();
        return;
      }
      // The lease is gone (expired, revoked, or the connection lost): register again.
      self->revoke(*client);
      self->stop->Detach();
      if (auto rs = self->Register(); !rs) {
        platform::log::Error("gateway/core/node/node.cc: KeepAlive: " + rs.error().message);
      } else {
        std::printf("重新创建链接");
        std::fflush(stdout);
      }
    } catch (const std::exception& e) {
      platform::log::Error(std::string("keep-alive task fault: ") + e.what());
      self->stop->Detach();
    }
  }).detach();
  return {};
}

platform::Result<std::function<void()>> Node::Register(const std::string& serverCode,
                                                       const std::string& serverPort) {
  std::vector<std::string> eps = Client ? Client->endpoints() : std::vector<std::string>{};
  if (eps.empty()) eps = kDefaultEndpoints;
  auto stop = std::make_shared<StopQueue>();
  auto p = std::make_shared<Publisher>(serverCode, serverPort, eps, stop);
  if (auto st = p->Register(); !st) return st.error();
  return std::function<void()>([stop] { stop->Send(); });
}

Node NewNode(const std::vector<std::string>& endpoints) {
  platform::etcd::Options opts;
  opts.endpoints = endpoints.empty() ? kDefaultEndpoints : endpoints;
  opts.dial_timeout = kDefaultDialTimeout;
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
  return n;
}

}  // namespace node
