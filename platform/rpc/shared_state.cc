/*
 * Keeps a client's method registry, per-address figures and backend list behind one mutex. Methods
 * and figures are made at the first lookup and stay usable after the lock is released. The address
 * list is replaced whole, and the version bump that follows tells each ThreadState::Refresh to
 * fetch the new one.
 */
#include "platform/rpc/shared_state.h"

#include <algorithm>

namespace platform::rpc {

Shared::Shared(const config::RpcClientConf& conf, std::string target, Observers observers,
               Runtime runtime)
    : conf(conf),
      target(std::move(target)),
      with_app_token(!conf.App.empty() && !conf.Token.empty()),
      observers(observers),
      runtime(std::move(runtime)) {}

const MethodRef& Shared::Register(const std::string& path) {
  std::lock_guard lk(mu_);
  for (const auto& m : methods_) {
    if (m.path == path) return m;
  }
  // A deque leaves references to its elements valid when it grows at the end, so those handed out
  // earlier survive. The index is the size before the insertion: 0 for the first method.
  return methods_.emplace_back(path, CallName(target, path), methods_.size(), observers.metrics,
                               [clock = runtime.clock] { return clock->Now(); });
}

AddrStats* Shared::StatsFor(const std::string& addr) {
  std::lock_guard lk(mu_);
  auto& s = stats_[addr];
  if (!s) s = std::make_unique<AddrStats>();
  return s.get();
}

void Shared::SetAddresses(std::vector<Address> addrs) {
  std::string texts;
  {
    std::lock_guard lk(mu_);
    if (addrs.size() > kMaxAddresses) {
      std::shuffle(addrs.begin(), addrs.end(), rng_);
      addrs.resize(kMaxAddresses);
    }
    for (size_t i = 0; i < addrs.size(); ++i) texts += (i ? ", " : "") + addrs[i].text;
    // A new vector, not an edit in place: threads still holding the old list keep reading it
    // undisturbed.
    addresses_ = std::make_shared<std::vector<Address>>(std::move(addrs));
    version.fetch_add(1, std::memory_order_release);
  }
  if (observers.recent) {
    observers.recent->RecordEvent("rpc " + target + ": backends [" + texts + "]");
  }
}

std::shared_ptr<const std::vector<Address>> Shared::Addresses() {
  std::lock_guard lk(mu_);
  return addresses_;
}

std::string CallName(const std::string& target, const std::string& method) {
  std::string joined = target + "/" + method;
  std::string out;
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

}  // namespace platform::rpc
