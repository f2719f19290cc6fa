#include "platform/rpc/discovery.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/held_back.h"
#include "platform/base/stop.h"
#include "platform/etcd/client.h"
#include "platform/log/log.h"

namespace platform::rpc {
namespace {

// Failures repeated once a second (etcd away, a login refused) show once, then at most
// once a minute with how many there were in between; a success starts over.
class FailureLog {
 public:
  void Failed(const std::string& line) {
    auto n = held_.Occurred(std::chrono::steady_clock::now());
    if (!n) return;
    log::Error(*n > 1
                   ? line + " (" + std::to_string(*n - 1) + " more failures since the last report)"
                   : line);
  }
  void Succeeded() { held_.Reset(); }

 private:
  HeldBack held_{std::chrono::minutes(1)};
};

class EtcdDiscovery : public Discovery {
 public:
  EtcdDiscovery(etcd::Options opts, std::string prefix, OnChange on_change)
      : opts_(std::move(opts)), prefix_(std::move(prefix)), on_change_(std::move(on_change)) {}

  ~EtcdDiscovery() override {
    stop_.Stop();
    {
      std::lock_guard lk(mu_);
      if (client_) client_->Cancel();
    }
    if (thread_.joinable()) thread_.join();
  }

  // The first read happens before Start returns, so a blocking dial can find backends.
  void Begin() {
    opts_.cancel = stop_.token();  // a dial in progress ends with the discovery
    synced_ = ReadAll();
    thread_ = std::thread([this] { Run(); });
  }

 private:
  bool ReadAll() {
    if (!client_) {
      auto c = etcd::Client::Connect(opts_);
      if (!c) {
        failures_.Failed("discovery: etcd " + prefix_ + ": " + c.error().message);
        return false;
      }
      std::lock_guard lk(mu_);
      client_ = std::move(*c);
    }
    auto snap = client_->GetPrefix(prefix_);
    if (!snap) {
      failures_.Failed("discovery: read " + prefix_ + ": " + snap.error().message);
      return false;
    }
    addrs_.clear();
    for (const auto& kv : snap->kvs) addrs_[kv.key] = kv.value;
    revision_ = snap->revision;
    failures_.Succeeded();
    Publish();
    return true;
  }

  void Publish() {
    std::vector<std::string> list;
    for (const auto& [k, v] : addrs_) list.push_back(v);
    on_change_(std::move(list));
  }

  void Run() {
    while (!stop_.stopped()) {
      if (!synced_ && !ReadAll()) {
        stop_.SleepFor(std::chrono::seconds(1));
        continue;
      }
      synced_ = true;
      // From just after the read: nothing registered in between is missed.
      auto st = client_->WatchPrefix(prefix_, revision_ + 1, stop_.token(),
                                     [this](const etcd::WatchEvent& e) {
                                       if (e.put) {
                                         addrs_[e.key] = e.value;
                                       } else {
                                         addrs_.erase(e.key);
                                       }
                                       Publish();
                                     });
      if (stop_.stopped()) break;
      failures_.Failed("discovery: watch " + prefix_ + ": " + st.error().message);
      synced_ = false;  // read everything again: changes may have been missed
      stop_.SleepFor(std::chrono::seconds(1));
    }
  }

  etcd::Options opts_;
  std::string prefix_;
  OnChange on_change_;
  StopSignal stop_;
  std::mutex mu_;
  std::unique_ptr<etcd::Client> client_;
  std::map<std::string, std::string> addrs_;
  int64_t revision_ = 0;  // of the last read
  bool synced_ = false;   // addrs_ holds a read that the watch goes on from
  FailureLog failures_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Discovery>> Discovery::Start(const config::EtcdConf& conf,
                                                    OnChange on_change) {
  etcd::Options opts;
  opts.endpoints = conf.Hosts;
  opts.dial_timeout = std::chrono::seconds(3);
  if (!conf.User.empty() && !conf.Pass.empty()) {
    opts.user = conf.User;
    opts.password = conf.Pass;
  }
  if (!conf.CertFile.empty() && !conf.CertKeyFile.empty() && !conf.CACertFile.empty()) {
    opts.cert_file = conf.CertFile;
    opts.key_file = conf.CertKeyFile;
    opts.ca_file = conf.CACertFile;
    opts.insecure_skip_verify = conf.InsecureSkipVerify;
    if (auto st = etcd::CheckTlsFiles(opts); !st) return st.error();
    if (conf.InsecureSkipVerify) {
      log::Error("warning: discovery: etcd's TLS certificate is not verified (InsecureSkipVerify)");
    }
  } else if (conf.InsecureSkipVerify) {
    log::Error(
        "warning: discovery: InsecureSkipVerify has no effect: etcd is reached without TLS "
        "unless CertFile, CertKeyFile and CACertFile are given");
  }
  auto d = std::make_unique<EtcdDiscovery>(opts, conf.Key + "/", std::move(on_change));
  d->Begin();
  return std::unique_ptr<Discovery>(std::move(d));
}

}  // namespace platform::rpc
