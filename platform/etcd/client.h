#pragma once

// A small etcd v3 client: prefix reads, watches, leases and puts, with optional account
// and TLS. Calls block the calling thread (bounded by timeouts): use it from threads of
// its own, never from an io thread.
//
// Members are named by host name, IPv4 or bracketed IPv6 literal. The client talks to one
// member at a time over a channel to one of its addresses; when that member cannot be
// reached it moves on to the next one (looking each member's name up again as it comes to
// it, so a member replaced under the same name is found at its new address) and repeats
// the call there. With an account, a token the cluster refuses (a restarted member has
// forgotten it, or it timed out) is replaced by one fresh login and the call repeated.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace platform::etcd {

// The addresses ("ip:port", IPv6 in brackets) a member's host and port stand for.
using Lookup = std::function<Result<std::vector<std::string>>(const std::string& host,
                                                              const std::string& port)>;

// The system's resolver (getaddrinfo: the hosts file, then DNS).
Result<std::vector<std::string>> SystemLookup(const std::string& host, const std::string& port);

struct Options {
  std::vector<std::string> endpoints;  // host:port, [v6]:port, or with http:// or https://
  std::chrono::milliseconds dial_timeout{5000};
  // When it is asked to stop, a Connect still dialing gives up at once.
  std::stop_token cancel;
  std::string user, password;
  std::string cert_file, key_file, ca_file;
  bool insecure_skip_verify = false;
  Lookup lookup = SystemLookup;
};

// The TLS files of `opts`, when it names them, read and parsed: the CA file must hold a
// certificate, the certificate file one whose key is in the key file. The error names the
// file at fault.
Status CheckTlsFiles(const Options& opts);

struct KeyValue {
  std::string key, value;
};

// The keys under a prefix and the store's revision they were read at.
struct Snapshot {
  std::vector<KeyValue> kvs;
  int64_t revision = 0;
};

struct WatchEvent {
  bool put;  // false: delete
  std::string key, value;
};

class Client {
 public:
  // Connects to the first member that answers (waiting up to the dial timeout, or until
  // `cancel`) and logs in when an account is set (a cluster whose authentication is off
  // is used without a token).
  static Result<std::unique_ptr<Client>> Connect(const Options& opts);
  virtual ~Client() = default;

  virtual Result<Snapshot> GetPrefix(const std::string& prefix) = 0;
  virtual Status Put(const std::string& key, const std::string& value, int64_t lease) = 0;
  virtual Result<int64_t> Grant(int64_t ttl_seconds) = 0;
  virtual Status Revoke(int64_t lease) = 0;

  // Keeps `lease` alive, moving to another member when one fails, until `stop` is asked
  // for or `Cancel` is called (then it returns no error), or the lease is lost: etcd no
  // longer knows it, or no member renewed it within its time to live.
  virtual Status KeepAlive(int64_t lease, std::stop_token stop) = 0;
  // Watches keys under `prefix` from `revision` on (0: from now), calling `on_event` for
  // each change; blocks until the stream ends or `stop` is asked for. Returns the reason
  // it ended; the next call goes to another member when this one failed.
  virtual Status WatchPrefix(const std::string& prefix, int64_t revision, std::stop_token stop,
                             const std::function<void(const WatchEvent&)>& on_event) = 0;
  // Ends a running KeepAlive or WatchPrefix at once; later ones end at once too.
  virtual void Cancel() = 0;
  virtual const std::vector<std::string>& endpoints() const = 0;
  // The member in use and the address it was reached at ("host:port (ip:port)").
  virtual std::string member() const = 0;
};

}  // namespace platform::etcd
