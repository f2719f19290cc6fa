#pragma once

// What every io thread of one client reads: the settings, the registered methods, the
// current backend addresses with their balancer figures, and where each thread finds its
// own state. Set up at start-up; afterwards only the addresses change (discovery).

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/config/settings.h"
#include "platform/rpc/balancer.h"
#include "platform/rpc/client.h"
#include "platform/rpc/target.h"
#include "platform/rpc/thread_states.h"

namespace platform::rpc {

struct Shared {
  Shared(const config::RpcClientConf& conf, std::string target, Observers observers,
         Runtime runtime);

  // The method of `path`, registered on first use.
  const MethodRef& Register(const std::string& path);

  // The balancer figures of an address, made on first use.
  AddrStats* StatsFor(const std::string& addr);

  // Replaces the address list (cut to a random choice of kMaxAddresses).
  void SetAddresses(std::vector<Address> addrs);
  std::shared_ptr<const std::vector<Address>> Addresses();

  const config::RpcClientConf conf;
  const std::string target;
  const bool with_app_token;  // App and Token both given
  const Observers observers;
  const Runtime runtime;

  // Changes with every new address list, so that threads see when to look again.
  std::atomic<uint64_t> version{1};
  // When the balancer's statistics were last written (clock ticks; 0: not yet).
  std::atomic<TimePoint::rep> last_stat{0};
  ThreadStates threads;

 private:
  std::mutex mu_;  // guards the members below; taken at set-up and on changes only
  std::deque<MethodRef> methods_;
  std::shared_ptr<const std::vector<Address>> addresses_ = std::make_shared<std::vector<Address>>();
  std::map<std::string, std::unique_ptr<AddrStats>> stats_;
  std::mt19937_64 rng_{std::random_device{}()};
};

// The name of a call for logs and breakers: target and method joined by "/", runs of "/"
// collapsed.
std::string CallName(const std::string& target, const std::string& method);

}  // namespace platform::rpc
