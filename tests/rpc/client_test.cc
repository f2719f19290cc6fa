// The backend client as the routes and the operator see it: start-up failures, the
// deadline, the breaker, metadata, and discovery through a real etcd.

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/fixtures/etcd_server.h"
#include "tests/fixtures/fake_backend.h"
#include "tests/fixtures/http_client.h"
#include "tests/fixtures/service.h"

namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers kUser = {{"userId", "u1"}, {"appId", "a1"}};

// The listing route shows the client's own error text, which makes the client visible.
std::string ShowSearch(int port) {
  return testkit::HttpDo(port, "POST", "/katn/base/showSearchScreen", kUser).body;
}

TEST(RpcClient, StartUpFailures) {
  struct Case {
    const char* name;
    std::string tnbase;
    std::string err;
  } cases[] = {
      {"nothing configured", "", "empty etcd hosts"},
      {"empty key", "TnBase:\n  Etcd:\n    Hosts: [127.0.0.1:2379]\n    Key: \"\"\n",
       "empty etcd key"},
      {"backend down", "TnBase:\n  Endpoints: [127.0.0.1:1]\n",
       "rpc dial: direct:///127.0.0.1:1, error: context deadline exceeded, make sure rpc service "
       "\"127.0.0.1:1\" is already started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ServiceFiles files;
    files.tnbase = c.tnbase;
    auto proc = files.Start();
    EXPECT_EQ(proc->Wait(15s), 1);
    EXPECT_NE(proc->err().find(c.err), std::string::npos) << proc->err();
    EXPECT_EQ(proc->out().find("Starting server"), std::string::npos);
  }
}

TEST(RpcClient, DeadlineBreakerAndMetadata) {
  testkit::FakeBackend backend;
  testkit::ServiceFiles files;
  files.tnbase = "TnBase:\n  Endpoints: [" + backend.address() + "]\n  App: app1\n  Token: t1\n";
  files.main_extra = "Timeout: 5000\n";
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();

  // NotFound never trips the breaker.
  backend.Set("ShowSearch", {"", 5, "nf"});
  for (int i = 0; i < 50; ++i) {
    ASSERT_NE(ShowSearch(files.port).find("NotFound"), std::string::npos);
  }

  // The default deadline is 2000 ms.
  backend.Set("ShowSearch", {"", 0, "", 2500ms});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      ShowSearch(files.port),
      R"({"error_code":-1,"error_msg":"rpc error: code = DeadlineExceeded desc = Deadline Exceeded","data":null})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2400ms);
  auto calls = backend.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().metadata.find("app")->second, "app1");
  EXPECT_EQ(calls.back().metadata.find("token")->second, "t1");

  // Unavailable soon does.
  backend.Set("ShowSearch", {"", 14, "down"});
  bool open = false;
  for (int i = 0; i < 100 && !open; ++i) {
    open = ShowSearch(files.port).find("circuit breaker is open") != std::string::npos;
  }
  EXPECT_TRUE(open);
  EXPECT_NE(proc->out().find("fail - direct:/" + backend.address() + "/tncol.tnbase/ShowSearch"),
            std::string::npos);
}

TEST(RpcClient, AppWithoutTokenSendsNeither) {
  testkit::FakeBackend backend;
  testkit::ServiceFiles files;
  files.tnbase = "TnBase:\n  Endpoints: [" + backend.address() + "]\n  App: app1\n";
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
  ShowSearch(files.port);
  auto calls = backend.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata.count("app"), 0u);
  EXPECT_EQ(calls[0].metadata.count("token"), 0u);
}

TEST(RpcClient, CancelledRequestEndsTheCallAtOnce) {
  testkit::FakeBackend backend;
  testkit::ServiceFiles files;
  files.tnbase = "TnBase:\n  Endpoints: [" + backend.address() + "]\n  Timeout: 0\n";
  files.main_extra = "Timeout: 300\n";
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
  backend.Set("ShowSearch", {"", 0, "", 5000ms});
  auto start = std::chrono::steady_clock::now();
  auto res = testkit::HttpDo(files.port, "POST", "/katn/base/showSearchScreen", kUser);
  EXPECT_EQ(res.status, 503) << res.body << proc->out();
  // The backend saw the cancellation: its handler stops waiting well before 5 s.
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Ended by the request's deadline, which the call shares (or by the cancellation that
  // follows it, whichever the io thread sees first).
  EXPECT_TRUE(proc->WaitForOutput("fail - ", 3s)) << proc->out();
  EXPECT_TRUE(proc->out().find("code = DeadlineExceeded") != std::string::npos ||
              proc->out().find("code = Canceled") != std::string::npos)
      << proc->out();
}

TEST(RpcClient, BalancerPrefersTheFasterInstance) {
  testkit::FakeBackend slow, fast;
  slow.Set("ShowSearch", {"", 0, "", 150ms});
  testkit::ServiceFiles files;
  files.tnbase = "TnBase:\n  Endpoints: [" + slow.address() + ", " + fast.address() + "]\n";
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
  for (int i = 0; i < 40; ++i) ShowSearch(files.port);
  EXPECT_GT(fast.Calls().size(), 3 * slow.Calls().size())
      << "fast " << fast.Calls().size() << ", slow " << slow.Calls().size();
}

TEST(RpcClient, DiscoveryFollowsInstancesInEtcd) {
  testkit::EtcdServer etcd;
  ASSERT_TRUE(etcd.ok()) << etcd.log();
  testkit::FakeBackend a, b;
  a.Set("ShowSearch", {"err_msg: \"a\""});
  b.Set("ShowSearch", {"err_msg: \"b\""});
  ASSERT_TRUE(etcd.Put("tncol.tnbase/1", a.address()));
  testkit::ServiceFiles files;
  files.tnbase = "TnBase:\n  Etcd:\n    Hosts: [" + etcd.endpoint() + "]\n    Key: tncol.tnbase\n";
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
  EXPECT_NE(ShowSearch(files.port).find("\"a\""), std::string::npos);

  ASSERT_TRUE(etcd.Put("tncol.tnbase/2", b.address()));
  ASSERT_TRUE(etcd.Delete("tncol.tnbase/1"));
  bool moved = false;
  for (int i = 0; i < 100 && !moved; ++i) {
    moved = ShowSearch(files.port).find("\"b\"") != std::string::npos;
    if (!moved) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(moved);
}

// With the metrics listener on, the exposition carries exactly the series of the calls
// made: one method label per method, the codes as numbers, the HTTP routes beside them.
TEST(RpcClient, MetricsExposition) {
  testkit::FakeBackend backend;
  backend.Set("ShowSearch", {"err_msg: \"ok\""});
  backend.Set("GetLabelAction", {"", 5, "nf"});
  testkit::ServiceFiles files;
  int metrics_port = testkit::FreePort();
  files.tnbase = "TnBase:\n  Endpoints: [" + backend.address() + "]\n";
  files.main_extra = "Prometheus:\n  Host: 127.0.0.1\n  Port: " + std::to_string(metrics_port) +
                     "\n  Path: /metrics\n";
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
  ASSERT_TRUE(testkit::WaitForPort(metrics_port, 15s)) << proc->err();
  for (int i = 0; i < 3; ++i) ShowSearch(files.port);
  for (int i = 0; i < 2; ++i) {
    testkit::HttpDo(files.port, "POST", "/katn/base/getLabel", kUser, "{}");
  }
  // Calls the breaker refuses never reach the backend but are counted all the same, under
  // the code of an error that carries no gRPC status: Unknown.
  backend.Set("ShowSearch", {"", 14, "down"});
  int refused = 0;
  for (int i = 0; i < 200 && refused < 3; ++i) {
    refused += ShowSearch(files.port).find("circuit breaker is open") != std::string::npos;
  }
  ASSERT_EQ(refused, 3);
  std::string text = testkit::HttpDo(metrics_port, "GET", "/metrics").body;
  for (const char* line : {
           R"(rpc_client_requests_code_total{code="0",method="/tncol.tnbase/ShowSearch"} 3)",
           R"(rpc_client_requests_code_total{code="2",method="/tncol.tnbase/ShowSearch"} 3)",
           R"(rpc_client_requests_code_total{code="5",method="/tncol.tnbase/GetLabelAction"} 2)",
           R"(rpc_client_requests_duration_ms_count{method="/tncol.tnbase/GetLabelAction"} 2)",
           R"(http_server_requests_code_total{code="200",path="/katn/base/getLabel"} 2)",
       }) {
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n"
                                                                             << text;
  }
  // No other method label, and so no other series of the client's families.
  size_t rpc_lines = 0, pos = 0;
  while ((pos = text.find("\nrpc_client_", pos)) != std::string::npos) {
    size_t end = text.find('\n', pos + 1);
    std::string line = text.substr(pos + 1, end - pos - 1);
    EXPECT_TRUE(line.find("method=\"/tncol.tnbase/ShowSearch\"") != std::string::npos ||
                line.find("method=\"/tncol.tnbase/GetLabelAction\"") != std::string::npos)
        << line;
    ++rpc_lines;
    pos = end;
  }
  // Per method: 9 buckets, count and sum, and its codes (three for ShowSearch: 0, 14, 2).
  EXPECT_EQ(rpc_lines, (9 + 2 + 3) + (9 + 2 + 1u));
}

TEST(RpcClient, NoInstanceRegisteredNamesTheKey) {
  testkit::EtcdServer etcd;
  ASSERT_TRUE(etcd.ok()) << etcd.log();
  testkit::ServiceFiles files;
  files.tnbase =
      "TnBase:\n  Etcd:\n    Hosts: [" + etcd.endpoint() + "]\n    Key: svc/tncol.tnbase\n";
  auto proc = files.Start();
  EXPECT_EQ(proc->Wait(15s), 1);
  EXPECT_NE(proc->err().find("make sure rpc service \"tncol.tnbase\" is already started"),
            std::string::npos)
      << proc->err();
}

}  // namespace

// A discov:// target names the etcd members and the key itself; an Etcd section beside it
// adds only its account and TLS, its own hosts and key unused.
TEST(RpcClient, DiscovTargets) {
  auto& etcd = testkit::SharedEtcd();
  ASSERT_TRUE(etcd.ok()) << etcd.log();
  testkit::FakeBackend backend;
  backend.Set("ShowSearch", {"err_msg: \"found\""});
  ASSERT_TRUE(etcd.Put("svc/discov.target/1", backend.address()));
  std::string port = std::to_string(etcd.client_port());
  struct Case {
    const char* name;
    std::string tnbase;
    std::string err;  // empty: the backend is found
  } cases[] = {
      {"one host", "  Target: discov://127.0.0.1:" + port + "/svc/discov.target\n", ""},
      {"several hosts, by name and address",
       "  Target: discov://localhost:" + port + ",127.0.0.1:1,[::1]:1/svc/discov.target\n", ""},
      {"beside an Etcd section naming other hosts and key",
       "  Target: discov://localhost:" + port +
           "/svc/discov.target\n  Etcd:\n    Hosts: [127.0.0.1:1]\n    Key: other\n",
       ""},
      {"no hosts", "  Target: discov:///svc/discov.target\n", "empty etcd hosts"},
      {"no key", "  Target: discov://127.0.0.1:" + port + "/\n", "empty etcd key"},
      {"nothing after the hosts", "  Target: discov://127.0.0.1:" + port + "\n", "empty etcd key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ServiceFiles files;
    files.tnbase = "TnBase:\n" + c.tnbase;
    auto proc = files.Start();
    if (!c.err.empty()) {
      EXPECT_EQ(proc->Wait(15s), 1);
      EXPECT_NE(proc->err().find(c.err), std::string::npos) << proc->err();
      continue;
    }
    ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
    EXPECT_NE(ShowSearch(files.port).find("\"found\""), std::string::npos) << proc->err();
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(15s), 0);
  }
}
