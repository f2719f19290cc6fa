#pragma once

// A small etcd v3 client: prefix reads, watches, leases and puts, with optional account
// and TLS. Calls block the calling thread (bounded by timeouts): use it from threads of
// its own, never from an io thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace platform::etcd {

struct Options {
  std::vector<std::string> endpoints;  // host:port, or http://host:port
  std::chrono::milliseconds dial_timeout{5000};
  // When set and it turns true, a Connect still dialing gives up at once.
  const std::atomic<bool>* cancel = nullptr;
  std::string user, password;
  std::string cert_file, key_file, ca_file;
  bool insecure_skip_verify = false;
};

struct KeyValue {
  std::string key, value;
};

struct WatchEvent {
  bool put;  // false: delete
  std::string key, value;
};

class Client {
 public:
  // Connects (waiting up to the dial timeout, or until `cancel`) and authenticates when
  // an account is set.
  static Result<std::unique_ptr<Client>> Connect(const Options& opts);
  virtual ~Client() = default;

  virtual Result<std::vector<KeyValue>> GetPrefix(const std::string& prefix) = 0;
  virtual Status Put(const std::string& key, const std::string& value, int64_t lease) = 0;
  virtual Result<int64_t> Grant(int64_t ttl_seconds) = 0;
  virtual Status Revoke(int64_t lease) = 0;

  // Keeps `lease` alive until the stream ends or `Stop` is called; blocks meanwhile.
  // Returns when the lease can no longer be kept (expired, revoked, connection lost).
  virtual Status KeepAlive(int64_t lease, const std::atomic<bool>& stop) = 0;
  // Watches keys under `prefix`, calling `on_event` for each change; blocks until the
  // stream ends or `stop` is set. Returns the reason it ended.
  virtual Status WatchPrefix(const std::string& prefix, const std::atomic<bool>& stop,
                             const std::function<void(const WatchEvent&)>& on_event) = 0;
  // Ends a running KeepAlive or WatchPrefix at once.
  virtual void Cancel() = 0;
  virtual const std::vector<std::string>& endpoints() const = 0;
};

}  // namespace platform::etcd
