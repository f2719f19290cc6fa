// Registration with the gateway against a real etcd.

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

TEST(Gateway, KeyLivesWithTheServiceAndGoesOnSigterm) {
  testkit::ServiceFiles files;
  auto& etcd = testkit::SharedEtcd();
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
  std::string key = node::RegisterKey("tn", "", std::to_string(files.port));
  std::string got = etcd.Get(key);
  EXPECT_TRUE(std::regex_search(got, std::regex(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)"))) << got;
  std::this_thread::sleep_for(6s);  // longer than the lease
  EXPECT_NE(etcd.Get(key).find(key), std::string::npos);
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
  std::string json;
  ASSERT_TRUE(etcd.Ctl("get -w json -- '" + key + "'", &json));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(json, m, std::regex(R"("lease":(\d+))"))) << json;
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", std::stoull(m[1]));
  ASSERT_TRUE(etcd.Ctl(std::string("lease revoke ") + hex));
  EXPECT_TRUE(proc->WaitForOutput("重新创建链接", 10s)) << proc->err();
  EXPECT_TRUE(WaitFor([&] { return etcd.Get(key).find(key) != std::string::npos; }, 5s));
}

TEST(Gateway, KilledProcessLeavesTheKeyAtMostTheLease) {
  testkit::ServiceFiles files;
  auto& etcd = testkit::SharedEtcd();
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
  std::string key = node::RegisterKey("tn", "", std::to_string(files.port));
  proc->Signal(SIGKILL);
  proc->Wait(5s);
  EXPECT_TRUE(WaitFor([&] { return etcd.Get(key).empty(); }, 7s));
}

// A service registered with an etcd of its own, which the test may stop and start.
struct OwnEtcd {
  OwnEtcd() { files.UseGatewayEtcd({etcd.endpoint()}); }
  testkit::EtcdServer etcd;
  testkit::ServiceFiles files;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Gateway, EtcdAwayLongerThanTheLeaseThenBack) {
  OwnEtcd s;
  ASSERT_TRUE(s.etcd.ok()) << s.etcd.log();
  auto proc = s.files.Start();
  ASSERT_TRUE(testkit::WaitForPort(s.files.port, 15s)) << proc->err();
  std::string key = node::RegisterKey("tn", "", std::to_string(s.files.port));
  auto present = [&] { return s.etcd.Get(key).find(key) != std::string::npos; };
  ASSERT_TRUE(present());
  s.etcd.Stop();
  std::this_thread::sleep_for(8s);  // longer than the lease
  ASSERT_TRUE(s.etcd.Start()) << s.etcd.log();
  EXPECT_TRUE(WaitFor(present, 10s)) << proc->err();
  EXPECT_TRUE(proc->WaitForOutput("重新创建链接", 5s)) << proc->out();
  // It stays: longer than a lease later (the old lease, restored by etcd, runs out
  // meanwhile without taking the key along).
  std::this_thread::sleep_for(7s);
  EXPECT_TRUE(present());
  // The failures while etcd was away are logged once at most, not per attempt (the
  // renewals tried until the lease ran out cover most of the outage, so the first
  // registration attempt, dialing for 5 s, may already meet etcd back).
  EXPECT_LE(Count(proc->err(), "KeepAlive: "), 1u) << proc->err();
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(10s), 0);
  EXPECT_TRUE(WaitFor([&] { return s.etcd.Get(key).empty(); }, 7s));
}

TEST(Gateway, StopReturnsPromptlyWhileEtcdIsAway) {
  testkit::EtcdServer etcd;
  ASSERT_TRUE(etcd.ok()) << etcd.log();
  auto n = node::NewNode({etcd.endpoint()});
  auto stop = n.Register("tn-stop", "1");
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
