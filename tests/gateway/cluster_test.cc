// Instances against etcd as operators run it: a cluster whose members are named by host
// name and die one after the other under the service, and an etcd with authentication
// that restarts and forgets its logins. The gateway key stays and discovery follows.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "gateway/core/node/node.h"
#include "tests/fixtures/etcd_server.h"
#include "tests/fixtures/fake_backend.h"
#include "tests/fixtures/http_client.h"
#include "tests/fixtures/service.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> kUser = {{"userId", "u1"}, {"appId", "a1"}};

// The listing route shows the backend's err_msg, which names the instance that answered.
std::string ShowSearch(int port) {
  return testkit::HttpDo(port, "POST", "/katn/base/showSearchScreen", kUser).body;
}

bool Answers(int port, const std::string& name, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
    if (ShowSearch(port).find("\"" + name + "\"") != std::string::npos) return true;
  }
  return false;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// The lease a key is held by ("" when the key is absent), read with etcdctl's output.
template <class Etcd>
std::string LeaseOf(const Etcd& etcd, const std::string& key) {
  std::string json;
  etcd.Ctl("get -w json -- '" + key + "'", &json);
  std::smatch m;
  return std::regex_search(json, m, std::regex(R"("lease":(\d+))")) ? m[1].str() : "";
}

// Two instances on a 3-member cluster named "localhost:port": one finds the backend
// through its Etcd section, the other through a discov:// target naming all members.
// Each member is killed and brought back in turn, the leader and the members the
// instances use among them: requests go on, discovery follows, and the gateway keys keep
// the leases they were written with.
TEST(Fleet, ClusterByHostNamesOutlivesEachMember) {
  testkit::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.log(0);
  testkit::FakeBackend a, b;
  a.Set("ShowSearch", {"err_msg: \"a\""});
  b.Set("ShowSearch", {"err_msg: \"b\""});
  ASSERT_TRUE(cluster.Put("tncol.tnbase/a", a.address()));
  std::string hosts = Join(cluster.endpoints());

  testkit::ServiceFiles by_section, by_target;
  by_section.UseGatewayEtcd(cluster.endpoints());
  by_section.tnbase = "TnBase:\n  Etcd:\n    Hosts: [" + hosts + "]\n    Key: tncol.tnbase\n";
  by_target.UseGatewayEtcd(cluster.endpoints());
  by_target.tnbase = "TnBase:\n  Target: discov://" + hosts + "/tncol.tnbase\n";
  auto one = by_section.Start();
  auto two = by_target.Start();
  ASSERT_TRUE(testkit::WaitForPort(by_section.port, 15s)) << one->err();
  ASSERT_TRUE(testkit::WaitForPort(by_target.port, 15s)) << two->err();
  std::vector<int> ports = {by_section.port, by_target.port};
  std::vector<std::string> keys, leases;
  for (int port : ports) {
    keys.push_back(node::RegisterKey("tn", "", std::to_string(port)));
    leases.push_back(LeaseOf(cluster, keys.back()));
    ASSERT_NE(leases.back(), "") << keys.back();
    EXPECT_TRUE(Answers(port, "a", 5s));
  }

  // Each round, with one member down, moves the registration from one backend to the
  // other.
  for (int member = 0; member < cluster.size(); ++member) {
    SCOPED_TRACE("member " + std::to_string(member));
    cluster.Kill(member);
    bool to_b = member % 2 == 0;
    std::string name = to_b ? "b" : "a";
    ASSERT_TRUE(cluster.Put("tncol.tnbase/" + name, (to_b ? b : a).address()));
    ASSERT_TRUE(cluster.Delete("tncol.tnbase/" + std::string(to_b ? "a" : "b")));
    for (int port : ports) EXPECT_TRUE(Answers(port, name, 10s)) << ShowSearch(port);
    ASSERT_TRUE(cluster.Restart(member)) << cluster.log(member);
  }
  std::this_thread::sleep_for(6s);  // longer than the lease: a lost one would show
  for (size_t i = 0; i < ports.size(); ++i) {
    EXPECT_EQ(LeaseOf(cluster, keys[i]), leases[i]) << keys[i];
  }
  for (auto* p : {one.get(), two.get()}) {
    EXPECT_EQ(p->out().find("重新创建链接"), std::string::npos) << p->out();
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(15s), 0);
  }
  for (const auto& key : keys) EXPECT_EQ(LeaseOf(cluster, key), "");
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An etcd with authentication that restarts forgets every login: discovery logs in again
// and follows a backend registered after the restart, and the gateway key stays. A
// password changed meanwhile makes the logins fail: reported once, not per attempt.
TEST(Fleet, AuthenticatedEtcdRestarts) {
  testkit::EtcdServer etcd;
  ASSERT_TRUE(etcd.ok()) << etcd.log();
  ASSERT_TRUE(etcd.EnableAuth("root", "pw"));
  testkit::FakeBackend a, b;
  a.Set("ShowSearch", {"err_msg: \"a\""});
  b.Set("ShowSearch", {"err_msg: \"b\""});
  ASSERT_TRUE(etcd.Put("tncol.tnbase/a", a.address()));
  testkit::ServiceFiles files;
  files.UseGatewayEtcd({etcd.endpoint()}, "root", "pw");
  files.tnbase = "TnBase:\n  Etcd:\n    Hosts: [" + etcd.endpoint() +
                 "]\n    Key: tncol.tnbase\n    User: root\n    Pass: pw\n";
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
  EXPECT_TRUE(Answers(files.port, "a", 5s));
  std::string key = node::RegisterKey("tn", "", std::to_string(files.port));
  ASSERT_NE(LeaseOf(etcd, key), "");

  // A write after the logins, once saved, keeps the restart from replaying them.
  ASSERT_TRUE(etcd.Put("written", "v"));
  std::this_thread::sleep_for(1s);
  etcd.Stop();
  ASSERT_TRUE(etcd.Start()) << etcd.log();
  ASSERT_TRUE(etcd.Put("tncol.tnbase/b", b.address()));
  ASSERT_TRUE(etcd.Delete("tncol.tnbase/a"));
  EXPECT_TRUE(Answers(files.port, "b", 10s)) << proc->err();
  std::this_thread::sleep_for(6s);  // longer than the lease
  EXPECT_NE(LeaseOf(etcd, key), "");
  EXPECT_EQ(proc->err().find("invalid auth token"), std::string::npos) << proc->err();

  // Another password and another restart: every login now fails.
  ASSERT_TRUE(etcd.ChangePassword("other"));
  etcd.Stop();
  ASSERT_TRUE(etcd.Start()) << etcd.log();
  std::this_thread::sleep_for(6s);  // discovery reads again every second meanwhile
  // One line per etcd client that logs in again (discovery's, the registration's).
  size_t reports = Count(proc->err(), "etcd: login as root: ");
  EXPECT_GE(reports, 1u) << proc->err();
  EXPECT_LE(reports, 2u) << proc->err();
  // Discovery's failed reads, one a second, are reported once in the minute.
  EXPECT_LE(Count(proc->out() + proc->err(), "discovery: read tncol.tnbase/"), 1u)
      << proc->out() << proc->err();
  EXPECT_TRUE(Answers(files.port, "b", 1s));  // the backend it knows is still called
}

// An account given for an etcd whose authentication is off is not needed there: the
// gateway registration and discovery both go on without a token.
TEST(Fleet, AnAccountForAnEtcdWithoutAuthentication) {
  testkit::EtcdServer etcd;
  ASSERT_TRUE(etcd.ok()) << etcd.log();
  testkit::FakeBackend a;
  a.Set("ShowSearch", {"err_msg: \"a\""});
  ASSERT_TRUE(etcd.Put("tncol.tnbase/a", a.address()));
  testkit::ServiceFiles files;
  files.UseGatewayEtcd({etcd.endpoint()}, "root", "pw");
  files.tnbase = "TnBase:\n  Etcd:\n    Hosts: [" + etcd.endpoint() +
                 "]\n    Key: tncol.tnbase\n    User: root\n    Pass: pw\n";
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
  EXPECT_TRUE(Answers(files.port, "a", 5s)) << proc->err();
  EXPECT_NE(LeaseOf(etcd, node::RegisterKey("tn", "", std::to_string(files.port))), "");
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(15s), 0);
}

}  // namespace
