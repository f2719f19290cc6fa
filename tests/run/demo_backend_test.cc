// The demo backend stays findable: a lease it loses (revoked, or run out while the
// backend was stopped) is followed by a new registration.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "tests/fixtures/etcd_server.h"
#include "tests/fixtures/process.h"

namespace {

using namespace std::chrono_literals;

// Polls cond every 100 ms and checks once more after the deadline, so a condition that turns true
// during the last sleep still counts.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
    if (cond()) return true;
  }
  return cond();
}

TEST(DemoBackend, RegistersAgainAfterLosingItsLease) {
  auto& etcd = testkit::SharedEtcd();
  ASSERT_TRUE(etcd.ok()) << etcd.log();
  int port = testkit::FreePort();
  testkit::Process demo({DEMO_BACKEND_BIN, std::to_string(port),
                         "localhost:" + std::to_string(etcd.client_port()), "demo.test"});
  ASSERT_TRUE(demo.WaitForOutput("READY", 10s)) << demo.err();
  std::string key = "demo.test/127.0.0.1:" + std::to_string(port);
  auto present = [&] { return etcd.Get(key).find(key) != std::string::npos; };
  // Reads the key's lease ID from etcdctl's JSON, where it is a decimal number; gives 0 when the
  // output holds no lease, as when the key is gone.
  auto lease = [&] {
    std::string json;
    etcd.Ctl("get -w json -- '" + key + "'", &json);
    std::smatch m;
    return std::regex_search(json, m, std::regex(R"("lease":(\d+))")) ? std::stoull(m[1]) : 0;
  };
  ASSERT_TRUE(present());

  // Revoked from outside.
  char hex[32];
  // etcdctl takes lease IDs in hexadecimal, so a decimal 255 from the JSON has to be passed as ff.
  std::snprintf(hex, sizeof hex, "%llx", lease());
  ASSERT_TRUE(etcd.Ctl(std::string("lease revoke ") + hex));
  // Revoking a lease deletes the keys attached to it, so the absence is checked at once, before
  // the demo registers again.
  EXPECT_FALSE(present());
  EXPECT_TRUE(WaitFor(present, 5s)) << demo.err();

  // Stopped for longer than the lease.
  demo.Signal(SIGSTOP);
  // A stopped process cannot renew its lease, so the key vanishes only once the lease runs out.
  EXPECT_TRUE(WaitFor([&] { return !present(); }, 8s));
  demo.Signal(SIGCONT);
  EXPECT_TRUE(WaitFor(present, 5s)) << demo.err();
  EXPECT_NE(demo.err().find("registered again"), std::string::npos) << demo.err();
}

}  // namespace
