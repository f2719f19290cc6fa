// The etcd client against Debian's etcd: a cluster addressed by host name with members
// killed under it, a member found again at a new address under its old name, and an
// account whose token a restarted etcd has forgotten.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "platform/etcd/client.h"
#include "tests/fixtures/etcd_server.h"
#include "tests/fixtures/http_client.h"

namespace {

using namespace std::chrono_literals;
using platform::etcd::Client;
using platform::etcd::Options;

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
    if (cond()) return true;
  }
  return cond();
}

// A lease kept alive on a thread of its own, as the gateway registration keeps one.
class Keeper {
 public:
  Keeper(Client& c, int64_t lease)
      : c_(c), done_(std::async(std::launch::async, [this, lease] {
          return c_.KeepAlive(lease, stop_.get_token());
        })) {}
  ~Keeper() { Stop(); }
  // Stops it; the text of the error that ended it early, or "".
  std::string Stop() {
    stop_.request_stop();
    c_.Cancel();
    if (!done_.valid()) return result_;
    auto st = done_.get();
    result_ = st ? "" : st.error().message;
    return result_;
  }
  bool running() const { return done_.valid() && done_.wait_for(0s) != std::future_status::ready; }

 private:
  Client& c_;
  std::stop_source stop_;
  std::future<platform::Status> done_;
  std::string result_;
};

// Follows a prefix as discovery does: read, watch from just after the read, read again
// when the watch ends.
class Follower {
 public:
  Follower(Client& c, std::string prefix) : c_(c), prefix_(std::move(prefix)) {
    thread_ = std::thread([this] {
      while (!stop_.stop_requested()) {
        auto snap = c_.GetPrefix(prefix_);
        if (!snap) {
          std::this_thread::sleep_for(200ms);
          continue;
        }
        {
          std::lock_guard lk(mu_);
          keys_.clear();
          for (const auto& kv : snap->kvs) keys_.insert(kv.key);
        }
        (void)c_.WatchPrefix(prefix_, snap->revision + 1, stop_.get_token(),
                             [this](const platform::etcd::WatchEvent& e) {
                               std::lock_guard lk(mu_);
                               if (e.put) {
                                 keys_.insert(e.key);
                               } else {
                                 keys_.erase(e.key);
                               }
                             });
      }
    });
  }
  ~Follower() {
    stop_.request_stop();
    c_.Cancel();
    thread_.join();
  }
  bool Has(const std::string& key) {
    std::lock_guard lk(mu_);
    return keys_.count(key) > 0;
  }

 private:
  Client& c_;
  std::string prefix_;
  std::stop_source stop_;
  std::mutex mu_;
  std::set<std::string> keys_;
  std::thread thread_;
};

TEST(EtcdClient, ClusterByHostNameOutlivesItsMembers) {
  testkit::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.log(0);
  Options o;
  o.endpoints = cluster.endpoints();
  auto c = Client::Connect(o);
  ASSERT_TRUE(c) << c.error().message;
  // Watches and the lease on clients of their own, as discovery and registration have.
  auto watcher = Client::Connect(o);
  ASSERT_TRUE(watcher) << watcher.error().message;
  auto lease = (*c)->Grant(5);
  ASSERT_TRUE(lease) << lease.error().message;
  ASSERT_TRUE((*c)->Put("fleet/leased", "v", *lease));
  Keeper keeper(**c, *lease);
  Follower follower(**watcher, "fleet/");

  auto in_use = [&](Client& client) {
    for (int i = 0; i < cluster.size(); ++i) {
      if (client.member().rfind(cluster.endpoint(i) + " ", 0) == 0) return i;
    }
    return -1;
  };
  int leader = cluster.Leader();
  ASSERT_GE(leader, 0);
  struct Case {
    const char* name;
    int member;
  } cases[] = {
      {"the member the lease's client uses", in_use(**c)},
      {"the member the watch uses", in_use(**watcher)},
      {"the leader", leader},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_GE(k.member, 0);
    cluster.Kill(k.member);
    std::string key = std::string("fleet/after-") + k.name;
    auto put = (*c)->Put(key, "v", 0);
    EXPECT_TRUE(put) << put.error().message;
    EXPECT_TRUE(WaitFor([&] { return follower.Has(key); }, 10s));
    std::this_thread::sleep_for(6s);  // longer than the lease
    EXPECT_TRUE(keeper.running());
    EXPECT_NE(cluster.Get("fleet/leased").find("fleet/leased"), std::string::npos);
    ASSERT_TRUE(cluster.Restart(k.member)) << cluster.log(k.member);
  }
  EXPECT_EQ(keeper.Stop(), "");
}

// A member found again under its name once it answers at another address: the name is
// looked up again after the connection is lost.
TEST(EtcdClient, MemberFoundAgainAtItsNewAddress) {
  testkit::EtcdServer etcd;
  ASSERT_TRUE(etcd.ok()) << etcd.log();
  std::atomic<int> port{etcd.client_port()};
  std::atomic<int> lookups{0};
  Options o;
  o.endpoints = {"etcd-moving:2379"};
  o.lookup = [&](const std::string& host,
                 const std::string&) -> platform::Result<std::vector<std::string>> {
    if (host != "etcd-moving") return platform::Err("lookup " + host + ": unknown");
    ++lookups;
    return std::vector<std::string>{"127.0.0.1:" + std::to_string(port.load())};
  };
  auto c = Client::Connect(o);
  ASSERT_TRUE(c) << c.error().message;
  auto lease = (*c)->Grant(5);
  ASSERT_TRUE(lease) << lease.error().message;
  ASSERT_TRUE((*c)->Put("moving/leased", "v", *lease));
  Keeper keeper(**c, *lease);

  etcd.Stop();
  int moved = testkit::FreePort();
  port = moved;
  ASSERT_TRUE(etcd.Start(moved)) << etcd.log();
  auto put = (*c)->Put("moving/after", "v", 0);
  EXPECT_TRUE(put) << put.error().message;
  EXPECT_EQ((*c)->member(), "etcd-moving:2379 (127.0.0.1:" + std::to_string(moved) + ")");
  EXPECT_GE(lookups.load(), 2);
  std::this_thread::sleep_for(6s);  // longer than the lease
  EXPECT_TRUE(keeper.running());
  EXPECT_NE(etcd.Get("moving/leased").find("moving/leased"), std::string::npos);
}

// etcd forgets its tokens when it restarts: the client logs in again, and its watch and
// lease go on.
TEST(EtcdClient, RestartedEtcdForgetsTheTokenAndTheClientLogsInAgain) {
  testkit::EtcdServer etcd;
  ASSERT_TRUE(etcd.ok()) << etcd.log();
  ASSERT_TRUE(etcd.EnableAuth("root", "pw"));
  Options o;
  o.endpoints = {etcd.endpoint()};
  o.user = "root";
  o.password = "pw";
  auto c = Client::Connect(o);
  ASSERT_TRUE(c) << c.error().message;
  auto watcher = Client::Connect(o);
  ASSERT_TRUE(watcher) << watcher.error().message;
  auto lease = (*c)->Grant(5);
  ASSERT_TRUE(lease) << lease.error().message;
  ASSERT_TRUE((*c)->Put("auth/leased", "v", *lease));
  Keeper keeper(**c, *lease);
  Follower follower(**watcher, "auth/");
  // A token of our own, to see that the restart really voids tokens.
  auto login = testkit::HttpDo(etcd.client_port(), "POST", "/v3/auth/authenticate", {},
                               R"({"name":"root","password":"pw"})");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(login.body, m, std::regex(R"re("token":"([^"]+)")re")))
      << login.body;
  std::string token = m[1];
  // etcd replays at start what it applied after its last write, logins included: a write
  // after ours, once saved, makes sure the restart forgets them.
  ASSERT_TRUE((*c)->Put("auth/written", "v", 0));
  std::this_thread::sleep_for(1s);

  etcd.Stop();
  ASSERT_TRUE(etcd.Start()) << etcd.log();
  auto stale = testkit::HttpDo(etcd.client_port(), "POST", "/v3/kv/range",
                               {{"Authorization", token}}, R"({"key":"YQ=="})");
  ASSERT_NE(stale.body.find("invalid auth token"), std::string::npos) << stale.body;

  auto snap = (*c)->GetPrefix("auth/");
  ASSERT_TRUE(snap) << snap.error().message;
  ASSERT_TRUE((*c)->Put("auth/after", "v", 0));
  EXPECT_TRUE(WaitFor([&] { return follower.Has("auth/after"); }, 10s));
  std::this_thread::sleep_for(6s);  // longer than the lease
  EXPECT_TRUE(keeper.running());
  EXPECT_NE(etcd.Get("auth/leased").find("auth/leased"), std::string::npos);
}

TEST(EtcdClient, EndpointForms) {
  auto& etcd = testkit::SharedEtcd();
  ASSERT_TRUE(etcd.ok()) << etcd.log();
  std::string port = std::to_string(etcd.client_port());
  struct Case {
    std::string endpoint;
    std::string error;  // empty: connects
  } cases[] = {
      {"localhost:" + port, ""},
      {"http://localhost:" + port, ""},
      {"127.0.0.1:" + port, ""},
      {"[::1]:" + port, "context deadline exceeded"},  // etcd listens on IPv4 only
      {"::1:" + port, "an IPv6 address needs brackets"},
      {"localhost:http", "want host:port"},
      {"no-such-host.invalid:" + port, "lookup no-such-host.invalid"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.endpoint);
    Options o;
    o.endpoints = {k.endpoint};
    o.dial_timeout = 1s;
    auto c = Client::Connect(o);
    if (k.error.empty()) {
      ASSERT_TRUE(c) << c.error().message;
      EXPECT_TRUE((*c)->GetPrefix("x"));
    } else {
      ASSERT_FALSE(c);
      EXPECT_NE(c.error().message.find(k.error), std::string::npos) << c.error().message;
    }
  }
}

}  // namespace
