// Registration with the gateway against a real etcd: the service's own, and
// registrations made here with a short lease where a test waits for a lease to run out.

#include "gateway/core/node/node.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <regex>
#include <thread>

#include "iputil/iputil.h"
#include "tests/fixtures/etcd_server.h"
#include "tests/fixtures/http_client.h"
#include "tests/fixtures/service.h"
#include "tests/fixtures/tcp_proxy.h"

namespace {

using namespace std::chrono_literals;

TEST(RegisterKey, Format) {
  std::string ip = iputil::InternalIp();
  EXPECT_EQ(node::RegisterKey("tn", "", "8888"), "etcd:///com.gateway/tn@http://" + ip + ":8888");
  EXPECT_EQ(node::RegisterKey("tn", "", ""), "etcd:///com.gateway/tn@http://" + ip + ":80");
  EXPECT_EQ(node::createServerRegisterKey("etcd:///com.gateway", "tn", "http://:1"),
            "etcd:///com.gateway/tn@http://:1");
  if (!ip.empty()) {
    EXPECT_NE(ip.rfind("127.", 0), 0u);
  }
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// The lease a key is held by, in hex as etcdctl takes it ("" when the key is absent).
std::string LeaseOf(const testkit::EtcdServer& etcd, const std::string& key) {
  std::string json;
  etcd.Ctl("get -w json -- '" + key + "'", &json);
  std::smatch m;
  if (!std::regex_search(json, m, std::regex(R"("lease":(\d+))"))) return "";
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", std::stoull(m[1]));
  return hex;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Gateway, ServiceKeyHasAFiveSecondLeaseAndGoesOnSigterm) {
  testkit::ServiceFiles files;
  auto& etcd = testkit::SharedEtcd();
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
  std::string key = node::RegisterKey("tn", "", std::to_string(files.port));
  std::string got = etcd.Get(key);
  EXPECT_TRUE(std::regex_search(got, std::regex(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)"))) << got;
  std::string lease = LeaseOf(etcd, key);
  ASSERT_NE(lease, "");
  std::string ttl;
  ASSERT_TRUE(etcd.Ctl("lease timetolive " + lease + " -w json", &ttl));
  EXPECT_NE(ttl.find("\"granted-ttl\":5,"), std::string::npos) << ttl;
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(10s), 0);
  EXPECT_NE(proc->out().find("服务主动关闭\n"), std::string::npos);
  EXPECT_EQ(etcd.Get(key), "");
}

TEST(Gateway, OutsideRevokeRegistersAgain) {
  testkit::ServiceFiles files;
  auto& etcd = testkit::SharedEtcd();
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
  std::string key = node::RegisterKey("tn", "", std::to_string(files.port));
  std::string lease = LeaseOf(etcd, key);
  ASSERT_NE(lease, "");
  ASSERT_TRUE(etcd.Ctl("lease revoke " + lease));
  EXPECT_TRUE(proc->WaitForOutput("重新创建链接", 10s)) << proc->err();
  EXPECT_TRUE(WaitFor([&] { return etcd.Get(key).find(key) != std::string::npos; }, 5s));
}

// Registrations made in this process take the shortest lease etcd grants with its
// default heartbeat, so that a lease runs out within a test.
constexpr int64_t kShortLease = 2;
constexpr auto kLongerThanTheLease = 3s;

node::Node ShortLeaseNode(const std::string& endpoint) {
  auto made = node::NewNode({endpoint});
  if (!made) {
    ADD_FAILURE() << made.error().message;
    return {};
  }
  node::Node n = *made;
  n.lease_ttl = kShortLease;
  return n;
}

TEST(Gateway, KeepAliveHoldsTheKeyPastItsLeaseAndStopWithdrawsIt) {
  auto& etcd = testkit::SharedEtcd();
  auto stop = ShortLeaseNode(etcd.endpoint()).Register("tn-kept", "1");
  ASSERT_TRUE(stop.ok()) << stop.error().message;
  std::string key = node::RegisterKey("tn-kept", "", "1");
  std::string lease = LeaseOf(etcd, key);
  ASSERT_NE(lease, "");
  std::this_thread::sleep_for(kLongerThanTheLease);
  EXPECT_EQ(LeaseOf(etcd, key), lease);  // renewed, not lost and taken again
  (*stop)();
  EXPECT_TRUE(WaitFor([&] { return etcd.Get(key).empty(); }, 5s));
}

// Renewals that end without a revoke (a killed process, a cut network) leave the key
// only until its lease runs out.
TEST(Gateway, KeyGoesWithItsLeaseOnceRenewalsStop) {
  auto& etcd = testkit::SharedEtcd();
  testkit::TcpProxy proxy(etcd.client_port());
  ASSERT_TRUE(proxy.ok());
  auto stop = ShortLeaseNode(proxy.address()).Register("tn-cut", "1");
  ASSERT_TRUE(stop.ok()) << stop.error().message;
  std::string key = node::RegisterKey("tn-cut", "", "1");
  ASSERT_NE(etcd.Get(key), "");
  proxy.Cut();
  EXPECT_TRUE(WaitFor([&] { return etcd.Get(key).empty(); }, kLongerThanTheLease + 2s));
  (*stop)();  // ends the keep-alive task, which is trying to register again
}

TEST(Gateway, EtcdAwayLongerThanTheLeaseThenBack) {
  testkit::EtcdServer etcd;
  ASSERT_TRUE(etcd.ok()) << etcd.log();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto stop = ShortLeaseNode(etcd.endpoint()).Register("tn-away", "1");
  ASSERT_TRUE(stop.ok()) << stop.error().message;
  std::string key = node::RegisterKey("tn-away", "", "1");
  auto present = [&] { return etcd.Get(key).find(key) != std::string::npos; };
  ASSERT_TRUE(present());
  etcd.Stop();
  std::this_thread::sleep_for(kLongerThanTheLease);
  ASSERT_TRUE(etcd.Start()) << etcd.log();
  EXPECT_TRUE(WaitFor(present, 10s));
  // It stays: longer than a lease later (the old lease, restored by etcd, runs out
  // meanwhile without taking the key along).
  std::this_thread::sleep_for(kLongerThanTheLease);
  EXPECT_TRUE(present());
  (*stop)();
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("重新创建链接"), std::string::npos) << out;
  // The failures while etcd was away are logged once at most, not per attempt.
  EXPECT_LE(Count(err, "KeepAlive: "), 1u) << err;
  EXPECT_TRUE(WaitFor([&] { return etcd.Get(key).empty(); }, 5s));
}

TEST(Gateway, StopReturnsPromptlyWhileEtcdIsAway) {
  testkit::EtcdServer etcd;
  ASSERT_TRUE(etcd.ok()) << etcd.log();
  auto n = node::NewNode({etcd.endpoint()});
  ASSERT_TRUE(n.ok()) << n.error().message;
  auto stop = n->Register("tn-stop", "1");
  ASSERT_TRUE(stop.ok()) << stop.error().message;
  etcd.Stop();
  std::this_thread::sleep_for(2s);  // the keep-alive task is trying to register again
  auto done = std::async(std::launch::async, *stop);
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST(Gateway, UnreachableEtcdEndsStartUp) {
  testkit::ServiceFiles files;
  files.UseGatewayEtcd({"127.0.0.1:1"});
  auto proc = files.Start();
  auto code = proc->Wait(15s);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(proc->err().find("Error: cannot connect to etcd: "), std::string::npos);
  EXPECT_EQ(proc->out().find("Starting server"), std::string::npos);
}

}  // namespace
