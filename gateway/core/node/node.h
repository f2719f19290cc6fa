#pragma once

// Registration of this instance with the API gateway: one etcd key naming the server
// code and the HTTP address, held by a 5-second lease that a keep-alive task renews.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/etcd/client.h"

namespace node {

inline constexpr int64_t kLeaseTtl = 5;

std::string createServerRegisterKey(const std::string& scheme, const std::string& code,
                                    const std::string& addr);
// The key for this code and port; an empty address means "http://" + InternalIp().
std::string RegisterKey(const std::string& code, const std::string& ser_addr,
                        const std::string& ser_port);

class StopQueue;

class Publisher : public std::enable_shared_from_this<Publisher> {
 public:
  Publisher(std::string code, std::string port, std::vector<std::string> endpoints,
            std::shared_ptr<StopQueue> stop);
  platform::Status Register();
  std::pair<std::string, std::string> getRegisterKey() const;

 private:
  platform::Status register_(platform::etcd::Client& client);
  platform::Status keepAliveAsync(std::shared_ptr<platform::etcd::Client> client);
  void revoke(platform::etcd::Client& client);

  std::string code;
  std::string serAddr;
  std::string serPort;
  std::vector<std::string> endpoints;
  int64_t leaseId = 0;
  std::shared_ptr<StopQueue> stop;
};

struct Node {
  std::string scheme = "etcd:///com.gateway";
  std::string ip;
  std::shared_ptr<platform::etcd::Client> Client;

  // Registers and returns the stop function, which withdraws the key.
  platform::Result<std::function<void()>> Register(const std::string& serverCode,
                                                   const std::string& serverPort);
};

Node NewNode(const std::vector<std::string>& endpoints);
Node NewNodeWithConfig(const platform::etcd::Options& config);

}  // namespace node
