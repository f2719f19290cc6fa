// HTTP/2 end to end through the service and an in-process backend, with the clients users
// have: curl over TLS (ALPN choosing h2, or HTTP/1.1) and in clear with prior knowledge,
// openssl offering neither protocol, and a raw frame client that resets a stream while
// the backend is still working on it.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <thread>

#include "tests/fixtures/certs.h"
#include "tests/fixtures/fake_backend.h"
#include "tests/fixtures/h2_client.h"
#include "tests/fixtures/http_client.h"
#include "tests/fixtures/service.h"

namespace {

using namespace std::chrono_literals;

// Starts the service against a fake backend, drives it with shell commands or a raw frame client,
// and compares what the client received with what the backend recorded. Each test builds its own
// stacks, so nothing carries over between tests; inside the table of curl cases two stacks are
// shared, and the backend is cleared before each case. A stack's port is used only after its `up`
// flag has been asserted.
struct ShellRun {
  int status = -1;
  std::string out;  // stdout and stderr
};

// Blocks until the command ends. The status is its exit code, or -1 when the pipe could not be
// opened or the command did not exit normally, so -1 cannot be mistaken for a real code.
ShellRun Shell(const std::string& cmd) {
  ShellRun r;
  // popen captures only stdout, so stderr is folded in. The redirection is appended last and
  // therefore binds to the last command of cmd.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

struct Stack {
  // The backend's address has to be in the configuration before the process starts. The wait's
  // result is kept in `up` because a constructor cannot use ASSERT; each test asserts it instead.
  explicit Stack(const std::string& extra = "") {
    files.tnbase = "TnBase:\n  Endpoints: [" + backend.address() + "]\n";
    files.main_extra = extra;
    proc = files.Start();
    up = testkit::WaitForPort(files.port, 15s);
  }
  // Members are destroyed in reverse order: the process handle goes first, then its files, then
  // the backend it calls.
  testkit::FakeBackend backend;
  testkit::ServiceFiles files;
  std::unique_ptr<testkit::Process> proc;
  bool up = false;
};

const std::string kCollAction =
    "-H 'userId: u1' -H 'appId: a1' -H 'Content-Type: application/json' "
    "-d '{\"bids\":[\"B1\",\"B2\"],\"baction\":\"add\"}'";
// One message gathers both sources: userId and appId come from the headers, bids and baction from
// the JSON body, with bids repeated once per element.
const std::string kCollActionSent =
    R"(userId: "u1" bids: "B1" bids: "B2" baction: "add" appId: "a1")";

TEST(Http2Service, CurlNegotiatesEachProtocolAndGetsTheSameAnswer) {
  testkit::TestCerts certs("DNS:localhost,IP:127.0.0.1");
  ASSERT_TRUE(certs.ok);
  Stack tls("CertFile: " + certs.server_cert.string() + "\nKeyFile: " + certs.server_key.string() +
            "\n");
  ASSERT_TRUE(tls.up) << tls.proc->err();
  Stack clear;
  ASSERT_TRUE(clear.up) << clear.proc->err();
  std::string https = "https://127.0.0.1:" + std::to_string(tls.files.port);
  std::string http = "http://127.0.0.1:" + std::to_string(clear.files.port);
  // -w prints a bar and the protocol version after the body, so an HTTP/2 answer ends in "|2". -s
  // keeps the progress meter, which goes to stderr, out of the compared text.
  std::string curl = "curl -s --max-time 10 --cacert " + certs.ca.string() +
                     " -w '|%{http_version}' -X POST " + kCollAction + " ";
  struct Case {
    const char* name;
    Stack* stack;
    std::string cmd;
    std::string version;
  } cases[] = {
      {"h2 by ALPN", &tls, curl + "--http2 " + https + "/katn/base/collAction", "2"},
      {"HTTP/1.1 by ALPN", &tls, curl + "--http1.1 " + https + "/katn/base/collAction", "1.1"},
      {"no ALPN offered", &tls, curl + "--no-alpn " + https + "/katn/base/collAction", "1.1"},
      {"TLS 1.2", &tls, curl + "--http2 --tlsv1.2 --tls-max 1.2 " + https + "/katn/base/collAction",
       "2"},
      {"h2 by prior knowledge", &clear,
       curl + "--http2-prior-knowledge " + http + "/katn/base/collAction", "2"},
      {"HTTP/1.1 in clear", &clear, curl + http + "/katn/base/collAction", "1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share a stack; without this the second one would count the first one's call
    // too and fail the size check below.
    c.stack->backend.Clear();
    c.stack->backend.Set("BCAction", {"status: true"});
    ShellRun r = Shell(c.cmd);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, std::string(R"({"error_code":0,"error_msg":"","data":true}|)") + c.version);
    auto calls = c.stack->backend.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "/tncol.tnbase/BCAction");
    EXPECT_EQ(calls[0].request, kCollActionSent);
  }
  // A binding error reads the same on HTTP/2.
  ShellRun r = Shell("curl -s --max-time 10 --http2-prior-knowledge -X POST " + http +
                     "/katn/base/getLabel");
  EXPECT_EQ(r.out, "field userId is not set\n");
  // The access line of a stream is the one of a request.
  EXPECT_TRUE(
      clear.proc->WaitForOutput("[HTTP] POST - 200 - /katn/base/collAction - 127.0.0.1", 5s));
}

TEST(Http2Service, AlpnWithoutAProtocolWeSpeakIsRefused) {
  testkit::TestCerts certs("DNS:localhost,IP:127.0.0.1");
  ASSERT_TRUE(certs.ok);
  Stack tls("CertFile: " + certs.server_cert.string() + "\nKeyFile: " + certs.server_key.string() +
            "\n");
  ASSERT_TRUE(tls.up) << tls.proc->err();
  // Empty input makes s_client finish after the handshake instead of waiting for something to
  // send.
  std::string connect = "openssl s_client -connect 127.0.0.1:" + std::to_string(tls.files.port) +
                        " -CAfile " + certs.ca.string() + " </dev/null";
  ShellRun refused = Shell(connect + " -alpn spdy/3,foo");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.out.find("no application protocol"), std::string::npos) << refused.out;
  ShellRun old = Shell(connect + " -tls1_1");
  EXPECT_NE(old.status, 0) << old.out;
  // The unknown foo comes first in the client's list and must be passed over for h2.
  ShellRun h2 = Shell(connect + " -alpn foo,h2,http/1.1");
  EXPECT_NE(h2.out.find("ALPN protocol: h2"), std::string::npos) << h2.out;
}

TEST(Http2Service, ResetDuringTheBackendCallCancelsItAndIsLogged499) {
  Stack s;
  ASSERT_TRUE(s.up) << s.proc->err();
  s.backend.Set("NewestBidding", {"", 0, "", 3000ms});
  testkit::H2Client c(s.files.port);
  ASSERT_TRUE(c.ok());
  int32_t id =
      c.Request(testkit::H2Client::Post("/katn/base/newest", {{"userid", "u1"}, {"appid", "a1"}}));
  // The reset may only go out once the backend has the call, or there would be nothing to cancel.
  // The poll gives up after 300 x 10 ms = 3 s.
  for (int i = 0; i < 300 && s.backend.Calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.backend.Calls().size(), 1u);
  // 0x8 is the HTTP/2 error code CANCEL. It ends this stream only, so the same connection can
  // carry the getLabel request below.
  c.SendRst(id, 0x8);
  // The backend call is cancelled at once, and the request is logged as the client's.
  for (int i = 0; i < 200 && s.backend.Cancelled() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.backend.Cancelled(), 1);
  EXPECT_TRUE(s.proc->WaitForOutput("[HTTP] POST - 499 - /katn/base/newest", 5s)) << s.proc->out();
  // The connection goes on.
  s.backend.Set("GetLabelAction", {""});
  auto r = c.Await(c.Request(
      testkit::H2Client::Post("/katn/base/getLabel", {{"userid", "u1"}, {"appid", "a1"}})));
  EXPECT_EQ(r.body, R"({"error_code":0,"error_msg":"","data":null})");
}

}  // namespace
