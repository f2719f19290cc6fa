#pragma once

// Registration of this instance with the API gateway: one etcd key naming the server
// code and the HTTP address, held by a 5-second lease that a keep-alive task renews. A
// lost lease is registered again, with a growing back-off, for as long as the service
// runs: an etcd outage must not take the instance out of the gateway for good. Other
// programs keep keys of their own registered the same way (KeepRegistered).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/etcd/client.h"

namespace node {

// The lease's time to live, in seconds, unless a Node says otherwise.
inline constexpr int64_t kLeaseTtl = 5;

std::string createServerRegisterKey(const std::string& scheme, const std::string& code,
                                    const std::string& addr);
// The key for this code and port; an empty address means "http://" + InternalIp().
std::string RegisterKey(const std::string& code, const std::string& ser_addr,
                        const std::string& ser_port);

class StopQueue;

class Publisher : public std::enable_shared_from_this<Publisher> {
 public:
  // The key and value a registration writes, made anew each time.
  using Entry = std::function<std::pair<std::string, std::string>()>;
  // What the keep-alive task tells on its way, on its own thread; each may be empty.
  struct Events {
    std::function<void(const platform::Error&)> lost;  // the lease is lost: registering again
    // Registering again failed; at most once a minute while the attempts go on.
    std::function<void(const platform::Error&)> retry_failed;
    std::function<void()> registered_again;
    std::function<void()> stopped;  // the task ends: the service stops
  };

  // The gateway registration: getRegisterKey's key, with the service's lines.
  Publisher(std::string code, std::string port, std::vector<std::string> endpoints,
            std::shared_ptr<StopQueue> stop, platform::etcd::Options access = {},
            int64_t lease_ttl = kLeaseTtl);
  // Any other key.
  Publisher(Entry entry, Events events, std::vector<std::string> endpoints,
            std::shared_ptr<StopQueue> stop, platform::etcd::Options access = {},
            int64_t lease_ttl = kLeaseTtl);
  platform::Status Register();
  std::pair<std::string, std::string> getRegisterKey() const;

 private:
  // A new client (dialing up to `dial_timeout`, or until the service stops), a new
  // lease and the key written with it. `answered` tells whether etcd was reached.
  platform::Result<std::shared_ptr<platform::etcd::Client>> enroll(
      std::chrono::milliseconds dial_timeout, bool* answered = nullptr);
  platform::Status register_(platform::etcd::Client& client);
  platform::Status keepAliveAsync(std::shared_ptr<platform::etcd::Client> client);
  // The keep-alive task: renews the lease, registers again whenever it is lost, and
  // withdraws the key when the service stops.
  void keepAlive(std::shared_ptr<platform::etcd::Client> client);
  // Registers again until it works (the new client) or the service stops (none).
  std::shared_ptr<platform::etcd::Client> registerAgain();
  void revoke(platform::etcd::Client& client);

  std::string code;
  std::string serAddr;
  std::string serPort;
  std::vector<std::string> endpoints;
  // The account and TLS files of the clients it makes (their endpoints are `endpoints`).
  platform::etcd::Options access;
  int64_t lease_ttl;  // seconds
  int64_t leaseId = 0;
  std::shared_ptr<StopQueue> stop;
  Entry entry;  // empty: getRegisterKey
  Events events;
};

// Keeps `entry` registered in etcd under a lease of its own, as the gateway registration
// keeps its key: the first registration happens here (its error is returned); the
// returned function stops the keep-alive task and withdraws the key (bounded).
platform::Result<std::function<void()>> KeepRegistered(Publisher::Entry entry,
                                                       Publisher::Events events,
                                                       platform::etcd::Options access,
                                                       int64_t lease_ttl = kLeaseTtl);

struct Node {
  std::string scheme = "etcd:///com.gateway";
  std::string ip;
  std::shared_ptr<platform::etcd::Client> Client;
  // What Client was made with: the registrations use its account and TLS files.
  platform::etcd::Options config;
  int64_t lease_ttl = kLeaseTtl;  // seconds

  // Registers and returns the stop function, which withdraws the key.
  platform::Result<std::function<void()>> Register(const std::string& serverCode,
                                                   const std::string& serverPort);
};

// A node with its etcd client connected; the error is the client's when etcd cannot be
// reached. `user` and `password` are the etcd account, used only when both are given.
platform::Result<Node> NewNode(const std::vector<std::string>& endpoints,
                               const std::string& user = "", const std::string& password = "");
platform::Result<Node> NewNodeWithConfig(const platform::etcd::Options& config);

}  // namespace node
