// What real clients send, end to end through the service and an in-process backend:
// multipart forms, Expect: 100-continue (curl's own and a client that waits), absolute-form
// targets as forward proxies send them, text that is not UTF-8, bodies past every memory
// bound; and configured ports outside the range a port can have.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "tests/fixtures/fake_backend.h"
#include "tests/fixtures/http_client.h"
#include "tests/fixtures/service.h"

namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Stack {
  explicit Stack(const std::string& extra = "") {
    files.tnbase = "TnBase:\n  Endpoints: [" + backend.address() + "]\n";
    files.main_extra = extra;
    proc = files.Start();
    up = testkit::WaitForPort(files.port, 15s);
  }
  testkit::HttpResponse Post(const std::string& path, const Headers& h,
                             const std::string& body = "") {
    return testkit::HttpDo(files.port, "POST", path, h, body);
  }
  testkit::FakeBackend backend;
  testkit::ServiceFiles files;
  std::unique_ptr<testkit::Process> proc;
  bool up = false;
};

// One service for the suite, with MaxBytes raised so that curl asks before large bodies.
class Clients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stack_ = new Stack("MaxBytes: 4194304\n"); }
  static void TearDownTestSuite() { delete stack_; }
  void SetUp() override {
    ASSERT_TRUE(stack_->up) << stack_->proc->err();
    stack_->backend.Clear();
  }
  int port() const { return stack_->files.port; }
  static Stack* stack_;
};
Stack* Clients::stack_ = nullptr;

const Headers kUser = {{"userId", "u1"}, {"appId", "a1"}};

Headers With(Headers h, const std::string& ctype) {
  h.emplace_back("Content-Type", ctype);
  return h;
}

// Multipart bodies are parsed by the form stage: well-formed ones bind nothing and go on,
// malformed ones are refused with the form's fault before any member is looked at.
TEST_F(Clients, MultipartForms) {
  const std::string kPart =
      "--Boundary7\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nline one\r\nline two\r\n";
  struct Case {
    const char* name;
    const char* path;
    std::string ctype;
    std::string body;
    int want_status;
    std::string want_body;  // for a 400: the text without its line feed
  };
  const Case cases[] = {
      {"browser form post", "/katn/base/getLabel", "multipart/form-data; boundary=Boundary7",
       "preamble\r\n" + kPart + kPart + "--Boundary7--\r\n", 200, ""},
      {"quoted boundary, upper-case type", "/katn/base/getLabel",
       "MULTIPART/FORM-DATA; boundary=\"Boundary7\"", kPart + "--Boundary7--", 200, ""},
      {"no boundary parameter", "/katn/base/getLabel", "multipart/form-data",
       kPart + "--Boundary7--", 400, "multipart: no boundary parameter in Content-Type"},
      {"no opening delimiter", "/katn/base/getLabel", "multipart/form-data; boundary=Boundary7",
       "just text", 400, "multipart: no opening boundary delimiter in the body"},
      {"no closing delimiter", "/katn/base/getLabel", "multipart/form-data; boundary=Boundary7",
       kPart, 400, "multipart: the body ends before its closing boundary delimiter"},
      {"bad part header line", "/katn/base/getLabel", "multipart/form-data; boundary=Boundary7",
       "--Boundary7\r\nno colon here\r\n\r\nx\r\n--Boundary7--", 400,
       "multipart: malformed header line in part 1"},
      // The form's fault, not the missing member, on a route that requires one.
      {"malformed on a route with a required member", "/katn/base/isColled",
       "multipart/form-data; boundary=Boundary7", kPart, 400,
       "multipart: the body ends before its closing boundary delimiter"},
      {"well formed on a route with a required member", "/katn/base/isColled",
       "multipart/form-data; boundary=Boundary7", kPart + "--Boundary7--", 400,
       "field bids is not set"},
  };
  stack_->backend.Set("GetLabelAction", {""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stack_->backend.Clear();
    stack_->backend.Set("GetLabelAction", {""});
    auto res = stack_->Post(c.path, With(kUser, c.ctype), c.body);
    EXPECT_EQ(res.status, c.want_status);
    if (c.want_status == 200) {
      EXPECT_EQ(res.body, R"({"error_code":0,"error_msg":"","data":null})");
      EXPECT_EQ(stack_->backend.Calls().size(), 1u);
    } else {
      EXPECT_EQ(res.body, c.want_body + "\n");
      EXPECT_TRUE(stack_->backend.Calls().empty());
    }
  }
}

// curl sends "Expect: 100-continue" before a body over 1 MiB and waits for the go-ahead
// (a second, then it sends anyway). The answer comes without that wait.
TEST_F(Clients, CurlLargeBodyGetsContinue) {
  testkit::TempDir tmp;
  const std::string dir = tmp.path().string();
  std::string body = "{\"name\":\"" + std::string(1100000, 'n') + "\"}";
  std::string file = dir + "/body.json";
  std::ofstream(file) << body;
  stack_->backend.Set("Addlabel", {R"(labid: "L1")"});
  std::string cmd = "curl -sv --max-time 20 -o " + dir + "/out -X POST -H 'userId: u1' " +
                    "-H 'appId: a1' -H 'Content-Type: application/json' --data-binary @" + file +
                    " http://127.0.0.1:" + std::to_string(port()) + "/katn/base/addLabel 2>" + dir +
                    "/err";
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::ifstream err_in(dir + "/err"), out_in(dir + "/out");
  std::string err((std::istreambuf_iterator<char>(err_in)), {});
  std::string out((std::istreambuf_iterator<char>(out_in)), {});
  EXPECT_NE(err.find("> Expect: 100-continue"), std::string::npos) << err;
  EXPECT_NE(err.find("< HTTP/1.1 100 Continue"), std::string::npos) << err;
  EXPECT_EQ(out, R"({"error_code":0,"error_msg":"","data":"L1"})");
  std::printf("curl with a %zu-byte body took %lld ms\n", body.size(),
              static_cast<long long>(took.count()));
}

// A client that waits for "100 Continue" gets it when the body is wanted; one refused
// before its body is read gets the final answer at once, and the connection is closed.
TEST_F(Clients, ExpectContinueByHand) {
  const std::string body = R"({"bids":"b1"})";
  auto head = [&](const std::string& path, const std::string& fields, const char* version = "1.1") {
    return "POST " + path + " HTTP/" + version +
           "\r\nHost: t\r\nExpect: 100-continue\r\nContent-Type: application/json\r\n" + fields +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  };
  stack_->backend.Set("IsCollAction", {"data { iscoll: true }"});
  {
    SCOPED_TRACE("waits, then sends");
    testkit::HttpConn conn(port());
    ASSERT_TRUE(conn.Send(head("/katn/base/isColled", "userId: u1\r\nappId: a1\r\n")));
    EXPECT_EQ(conn.Read().status, 100);
    ASSERT_TRUE(conn.Send(body));
    auto res = conn.Read();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"error_code":0,"error_msg":"","data":{"iscoll":true}})");
    // The connection serves the next request.
    ASSERT_TRUE(conn.Send(head("/katn/base/isColled", "userId: u1\r\nappId: a1\r\n")));
    EXPECT_EQ(conn.Read().status, 100);
    ASSERT_TRUE(conn.Send(body));
    EXPECT_EQ(conn.Read().status, 200);
  }
  struct Refused {
    const char* name;
    std::string head;
    int want;
  };
  const Refused refused[] = {
      {"a header missing", head("/katn/base/isColled", "appId: a1\r\n"), 400},
      {"declared past MaxBytes",
       "POST /katn/base/isColled HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
       "Content-Length: 5000000\r\n\r\n",
       413},
      {"no such route", head("/katn/base/nothing", ""), 404},
      {"another method",
       "GET /katn/base/isColled HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
       "Content-Length: 5\r\n\r\n",
       405},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    testkit::HttpConn conn(port());
    ASSERT_TRUE(conn.Send(r.head));
    auto res = conn.Read();
    EXPECT_EQ(res.status, r.want);
    EXPECT_EQ(res.Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
  }
  {
    SCOPED_TRACE("HTTP/1.0 gets no 100");
    testkit::HttpConn conn(port());
    ASSERT_TRUE(
        conn.Send(head("/katn/base/isColled", "userId: u1\r\nappId: a1\r\n", "1.0") + body));
    EXPECT_EQ(conn.Read().status, 200);
  }
}

// A forward proxy sends the target in absolute form; the route is found by its path, and
// the access line shows the target as received.
TEST_F(Clients, AbsoluteFormTargets) {
  stack_->backend.Set("Included", {""});
  stack_->backend.Set("GetLabelAction", {""});
  std::string authority = "http://127.0.0.1:" + std::to_string(port());
  auto included = testkit::HttpRaw(
      port(), "POST " + authority + "/katn/base/included?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(included.status, 200);
  auto label = testkit::HttpRaw(port(), "POST " + authority +
                                            "//katn/base/getLabel/ HTTP/1.1\r\nHost: h\r\n"
                                            "userId: u1\r\nappId: a1\r\n\r\n");
  EXPECT_EQ(label.status, 200);
  EXPECT_EQ(label.body, R"({"error_code":0,"error_msg":"","data":null})");
  EXPECT_EQ(stack_->backend.Calls().size(), 2u);
  EXPECT_TRUE(stack_->proc->WaitForOutput(
      "[HTTP] POST - 200 - " + authority + "/katn/base/included?x=1", 5s));
  EXPECT_EQ(
      testkit::HttpRaw(port(), "POST " + authority + "/katn/base/none HTTP/1.1\r\nHost: h\r\n\r\n")
          .status,
      404);
}

// A request target is a path from the root, the absolute form, or "*" for OPTIONS: any
// other is a malformed request line, refused 400 before routing, and the connection
// closes.
TEST_F(Clients, RequestTargetForms) {
  stack_->backend.Set("NewestBidding", {""});
  std::string authority = "http://127.0.0.1:" + std::to_string(port());
  struct Case {
    const char* name;
    std::string line;  // the request line
    int want;
  } cases[] = {
      {"a path from the root", "POST /katn/base/newest HTTP/1.1", 200},
      {"the absolute form", "POST " + authority + "/katn/base/newest HTTP/1.1", 200},
      {"no leading slash", "POST katn/base/newest HTTP/1.1", 400},
      {"a dot first", "POST ./katn/base/newest HTTP/1.1", 400},
      {"a query alone", "POST ?a=1 HTTP/1.1", 400},
      {"an authority", "POST 127.0.0.1:80 HTTP/1.1", 400},
      {"an asterisk for POST", "POST * HTTP/1.1", 400},
      {"an asterisk for OPTIONS", "OPTIONS * HTTP/1.1", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stack_->backend.Clear();
    testkit::HttpConn conn(port());
    ASSERT_TRUE(conn.Send(c.line + "\r\nHost: h\r\nappId: a\r\n\r\n"));
    auto res = conn.Read();
    EXPECT_EQ(res.status, c.want);
    EXPECT_EQ(stack_->backend.Calls().size(), c.want == 200 ? 1u : 0u);
    if (c.want == 400) {
      EXPECT_EQ(res.body, "400 Bad Request: bad target");
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
}

// Text that is not UTF-8 in a JSON body is repaired as JSON decoders do, and the backend
// gets the repaired text (a header value, which is not JSON, is still refused by the call).
TEST_F(Clients, TextThatIsNotUtf8ReachesTheBackendRepaired) {
  stack_->backend.Set("Addlabel", {R"(labid: "L2")"});
  auto res = stack_->Post("/katn/base/addLabel", With(kUser, "application/json"),
                          "{\"name\":\"a\xff\\ud800z\"}");
  EXPECT_EQ(res.body, R"({"error_code":0,"error_msg":"","data":"L2"})");
  auto calls = stack_->backend.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request, "userId: \"u1\" name: \"a\xEF\xBF\xBD\xEF\xBF\xBDz\" appId: \"a1\"");

  stack_->backend.Clear();
  res = stack_->Post("/katn/base/addLabel",
                     With({{"userId", "u\xff"}, {"appId", "a1"}}, "application/json"),
                     R"({"name":"n"})");
  EXPECT_EQ(res.body, R"({"error_code":-1,"error_msg":"错误","data":null})");
  EXPECT_TRUE(stack_->backend.Calls().empty());
}

// Without MaxBytes a body of any size is accepted and only what is read is held.
TEST(ClientBodies, NoMaxBytesAcceptsAnySize) {
  Stack s("MaxBytes: 0\n");
  ASSERT_TRUE(s.up) << s.proc->err();
  s.backend.Set("NewestBidding", {""});
  auto res = testkit::HttpDo(s.files.port, "POST", "/katn/base/newest",
                             {{"appId", "a"}, {"Content-Type", "application/octet-stream"}},
                             std::string(40u << 20, 'b'), true, 60s);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(s.backend.Calls().size(), 1u);
}

// A port outside 1..65535 fails like a listener that cannot listen: the API's ends the
// process, a side or metrics listener's is logged and the service goes on.
TEST(ClientPorts, OutOfRange) {
  struct Case {
    const char* name;
    std::string api_port;  // empty: the free port of the files
    std::string extra;
    bool exits;
    std::string want_line;
  };
  const Case cases[] = {
      {"API port past 65535", "70000", "", true, ":70000: invalid port"},
      {"API port -1", "-1", "", true, ":-1: invalid port"},
      {"API port 0", "0", "", true, ":0: invalid port"},
      {"side port past 65535", "", "Webrpcport: 70000\n", false,
       "ListenAndServe:  listen tcp :70000: invalid port"},
      {"metrics port past 65535", "", "Prometheus:\n  Host: 127.0.0.1\n  Port: 70000\n", false,
       "listen tcp 127.0.0.1:70000: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ServiceFiles files;
    files.main_extra = c.extra;
    if (!c.extra.empty() && c.extra.rfind("Webrpcport", 0) == 0) {
      size_t at = files.main.find("Webrpcport:");
      files.main.erase(at, files.main.find('\n', at) - at + 1);
    }
    if (!c.api_port.empty()) {
      size_t at = files.main.find("Port: ");
      files.main.replace(at, files.main.find('\n', at) - at, "Port: " + c.api_port);
    }
    auto proc = files.Start();
    if (c.exits) {
      EXPECT_EQ(proc->Wait(15s), 1) << proc->err();
      EXPECT_NE(proc->err().find(c.want_line), std::string::npos) << proc->err();
      // The banner says the port it was given; nothing listens on a wrapped one.
      EXPECT_NE(proc->out().find("Starting server at"), std::string::npos);
    } else {
      ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
      EXPECT_TRUE(proc->WaitForOutput(c.want_line, 5s)) << proc->out() << proc->err();
      EXPECT_EQ(testkit::HttpDo(files.port, "POST", "/katn/base/nope").status, 404);
      proc->Signal(SIGTERM);
      EXPECT_EQ(proc->Wait(10s), 0);
    }
  }
}

// A service manager's small soft limit on open files is raised to the hard one at start-up;
// where it cannot be, clients past what the limit leaves wait in the listen backlog, so that
// the backend calls of the clients being served still find descriptors, and are served as
// the others leave.
TEST(ManyClients, DescriptorsAreKeptForTheServicesOwnConnections) {
  const std::string kRequest =
      "POST /katn/base/getLabel HTTP/1.1\r\nHost: t\r\nuserId: u1\r\nappId: a1\r\n"
      "Content-Length: 0\r\n\r\n";
  const std::string kAnswer = R"({"error_code":0,"error_msg":"","data":null})";
  struct Case {
    const char* name;
    std::string nofile;
    std::string says;
    bool all_at_once;
  } cases[] = {
      {"soft limit below the hard one", "--nofile=256:4096", "open files limit: 4096", true},
      {"no room to raise it", "--nofile=256:256", "open files limit: 256", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeBackend backend;
    backend.Set("GetLabelAction", {""});
    testkit::ServiceFiles files;
    // The backend connection is made by the first call, once the clients are in.
    files.tnbase = "TnBase:\n  Endpoints: [" + backend.address() + "]\n  NonBlock: true\n";
    files.wrapper = {"prlimit", c.nofile};
    auto proc = files.Start();
    ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
    EXPECT_TRUE(proc->WaitForOutput(c.says, 5s));
    std::vector<std::unique_ptr<testkit::HttpConn>> conns;
    for (int i = 0; i < 300; ++i) {
      conns.push_back(std::make_unique<testkit::HttpConn>(files.port));
      ASSERT_TRUE(conns.back()->Send(kRequest)) << i;
    }
    std::this_thread::sleep_for(1500ms);
    std::vector<std::unique_ptr<testkit::HttpConn>> waiting;
    int answered = 0;
    for (auto& conn : conns) {
      auto res = conn->Read(20ms);
      if (res.status == 0) {
        waiting.push_back(std::move(conn));
        continue;
      }
      ++answered;
      EXPECT_EQ(res.body, kAnswer);
    }
    if (c.all_at_once) {
      EXPECT_EQ(answered, 300);
      continue;
    }
    EXPECT_GT(answered, 20);
    EXPECT_LT(answered, 200);
    // The clients served leave; those waiting are taken in and served in turn.
    conns.clear();
    for (auto& conn : waiting) {
      auto res = conn->Read(10s);
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, kAnswer);
      conn.reset();
    }
  }
}

}  // namespace
