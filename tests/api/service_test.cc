// The service process as an operator sees it: start-up lines, listeners, signals and
// configuration failures.

#include "tests/fixtures/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/fixtures/http_client.h"

namespace {

using namespace std::chrono_literals;
using testkit::HttpDo;

TEST(Service, StartsServesAndStopsOnSigterm) {
  testkit::ServiceFiles files;
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 10s)) << proc->err();
  EXPECT_NE(
      proc->out().find("Starting server at 127.0.0.1:" + std::to_string(files.port) + "...\n"),
      std::string::npos);
  EXPECT_NE(proc->out().find("\"content\":\"info--日志记录\""), std::string::npos);
  EXPECT_NE(proc->err().find("初始化配置"), std::string::npos);

  auto res = HttpDo(files.port, "POST", "/katn/base/nothing");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");

  auto index = HttpDo(files.side_port, "GET", "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("profile"), std::string::npos);
  EXPECT_EQ(HttpDo(files.side_port, "GET", "/debug/pprof/cmdline").body.find(TNBASE_API_BIN), 0u);

  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(10s), 0);
}

TEST(Service, ErrorLevelFirstKeepsInfoLinesOut) {
  testkit::ServiceFiles files;
  files.logs = "Mode: console\nPath: logs\nLevel: [error, info]\nKeepDays: 0\n";
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 10s)) << proc->err();
  proc->Signal(SIGINT);
  EXPECT_EQ(proc->Wait(10s), 0);
  EXPECT_EQ(proc->out().find("日志记录"), std::string::npos);
  EXPECT_EQ(proc->out().find("Starting pprof agent"), std::string::npos);
}

TEST(Service, FileModeWritesTheAccessLog) {
  testkit::ServiceFiles files;
  files.logs = "Mode: file\nPath: logdir\nLevel: [info]\nKeepDays: 3\n";
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 10s)) << proc->err();
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(10s), 0);
  std::string access = testkit::ReadFile(files.dir.path() / "logdir" / "access.log");
  EXPECT_NE(access.find("info--日志记录"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(files.dir.path() / "logdir" / "severe.log"));
}

TEST(Service, StartUpFailures) {
  struct Case {
    const char* name;
    std::function<void(testkit::ServiceFiles&)> change;
    std::string stderr_has;
  } cases[] = {
      {"missing main key", [](auto& f) { f.main = "Name: x\n"; },
       "error: config file main.yaml, field Port is not set"},
      {"logs without KeepDays", [](auto& f) { f.logs = "Mode: console\nPath: l\nLevel: [info]\n"; },
       "error: config file logs.yaml, field KeepDays is not set"},
      {"volume mode",
       [](auto& f) { f.logs = "Mode: volume\nPath: l\nLevel: [info]\nKeepDays: 1\n"; },
       "log service name must be set"},
      {"file mode without path",
       [](auto& f) {
         f.logs = "Mode: console\nPath: l\nLevel: []\nKeepDays: 1\n";
         f.main_extra = "Log:\n  Mode: file\n  Path: \"\"\n";
       },
       "log path must be set"},
      {"routes without list", [](auto& f) { f.routes = "Other: 1\n"; },
       "error: config file routes.yaml, error: type mismatch for field ExcludeRoute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ServiceFiles files;
    c.change(files);
    auto proc = files.Start();
    EXPECT_EQ(proc->Wait(10s), 1);
    EXPECT_NE(proc->err().find(c.stderr_has), std::string::npos) << proc->err();
  }
}

// The logger is set up from the logs file first; the main file's Log section comes in
// when the server is built. Until then lines are JSON with the default timestamp; without
// levels in the logs file nothing is set up before, so a later file's fault is what shows.
TEST(Service, LoggerSetUpOrder) {
  const std::string json_line =
      R"(\{"@timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d","level":"info","content":")";
  const std::string plain_request =
      R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d\tinfo\t[^\n]*/katn/base/included)";
  const std::string plain_log = "Log:\n  Encoding: plain\n  TimeFormat: \"2006-01-02 15:04\"\n";
  const std::string no_levels = "Mode: console\nPath: logs\nLevel: []\nKeepDays: 0\n";
  struct Case {
    const char* name;
    std::string logs;  // empty: the fixture's, with level info
    std::string main_extra;
    std::string routes;  // empty: the fixture's
    bool serves;
    std::vector<std::string> out_matches;  // patterns found in stdout
    std::string err_has, err_lacks;
  } cases[] = {
      {"levels, then the Log section",
       "",
       plain_log,
       "",
       true,
       {json_line + "info--日志记录\"\\}", json_line + "Starting pprof agent at 0.0.0.0:6060\"\\}",
        plain_request}},
      {"no levels: the Log section is the first set-up",
       no_levels,
       plain_log,
       "",
       true,
       {json_line + "Starting pprof agent at 0.0.0.0:6060\"\\}", plain_request}},
      {"no levels: a broken routes file is reported before an unusable Log section",
       no_levels,
       "Log:\n  Mode: file\n  Path: \"\"\n",
       "Other: 1\n",
       false,
       {},
       "error: config file routes.yaml, error: type mismatch for field ExcludeRoute",
       "log path must be set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ServiceFiles files;
    if (!c.logs.empty()) files.logs = c.logs;
    if (!c.routes.empty()) files.routes = c.routes;
    files.main_extra = c.main_extra;
    auto proc = files.Start();
    if (c.serves) {
      ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
      HttpDo(files.port, "POST", "/katn/base/included");
      proc->Signal(SIGTERM);
      EXPECT_EQ(proc->Wait(15s), 0);
    } else {
      EXPECT_EQ(proc->Wait(15s), 1);
    }
    std::string out = proc->out(), err = proc->err();
    for (const auto& pattern : c.out_matches) {
      EXPECT_TRUE(std::regex_search(out, std::regex(pattern))) << pattern << "\n" << out;
    }
    if (!c.err_has.empty()) {
      EXPECT_NE(err.find(c.err_has), std::string::npos) << err;
    }
    if (!c.err_lacks.empty()) {
      EXPECT_EQ(err.find(c.err_lacks), std::string::npos) << err;
    }
  }
}

// Every YAML integer is held as its decimal text: a port written in hex is served.
TEST(Service, PortWrittenInHexIsServed) {
  testkit::ServiceFiles files;
  std::string decimal = "Port: " + std::to_string(files.port) + "\n";
  char hex[32];
  std::snprintf(hex, sizeof hex, "Port: 0x%x\n", files.port);
  files.main.replace(files.main.find(decimal), decimal.size(), hex);
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
  EXPECT_EQ(HttpDo(files.port, "POST", "/x").status, 404);
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(15s), 0);
}

TEST(Service, BusySideListenerPortIsLoggedAndServiceGoesOn) {
  testkit::ServiceFiles blocker;
  auto first = blocker.Start();
  ASSERT_TRUE(testkit::WaitForPort(blocker.side_port, 10s));
  testkit::ServiceFiles files;
  files.main.replace(files.main.find("Webrpcport: " + std::to_string(files.side_port)),
                     12 + std::to_string(files.side_port).size(),
                     "Webrpcport: " + std::to_string(blocker.side_port));
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 10s)) << proc->err();
  EXPECT_TRUE(proc->WaitForOutput("ListenAndServe:  listen tcp :", 5s)) << proc->err();
  EXPECT_EQ(HttpDo(files.port, "POST", "/x").status, 404);
}

TEST(Service, CpuProfileReadableByPprof) {
  testkit::ServiceFiles files;
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.side_port, 10s)) << proc->err();
  if (!TN_HAS_PROFILERS) {
    // A sanitizer build links no profiler: the pages say so instead of failing later.
    for (const char* page : {"/debug/pprof/profile?seconds=1", "/debug/pprof/heap"}) {
      SCOPED_TRACE(page);
      auto res = HttpDo(files.side_port, "GET", page);
      EXPECT_EQ(res.status, 501);
      EXPECT_EQ(res.body, "profiles are unavailable in this build\n");
    }
    return;
  }
  auto res = HttpDo(files.side_port, "GET", "/debug/pprof/profile?seconds=1", {}, {}, true, 15s);
  ASSERT_EQ(res.status, 200);
  testkit::TempDir dir;
  auto prof = dir.Write("cpu.prof", res.body);
  std::string cmd = "google-pprof --text " + std::string(TNBASE_API_BIN) + " " + prof.string() +
                    " > " + (dir.path() / "out.txt").string() + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << testkit::ReadFile(dir.path() / "out.txt");
}

// CPU time (user and system) the process has used, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Service, OutOfDescriptorsPausesAcceptingInsteadOfSpinning) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan probes memory through a pipe before its type checks; with every descriptor
  // taken that probe fails and it reports any virtual call (the etcd lease renewal's) as
  // one on a broken object.
  GTEST_SKIP() << "the sanitizer runtime itself needs free descriptors";
#endif
  testkit::ServiceFiles files;
  files.logs = "Mode: console\nPath: logs\nLevel: [error]\nKeepDays: 0\n";
  files.dir.Write("main.yaml", files.MainText());
  files.dir.Write("logs.yaml", files.logs);
  files.dir.Write("db.yaml", files.db);
  files.dir.Write("routes.yaml", files.routes);
  // About 20 descriptors are in use once the service runs; idle clients take the rest.
  testkit::Process proc({"prlimit", "--nofile=64", TNBASE_API_BIN, "-cf", "main.yaml", "-lf",
                         "logs.yaml", "-df", "db.yaml", "-rf", "routes.yaml"},
                        files.dir.path());
  ASSERT_TRUE(testkit::WaitForPort(files.port, 10s)) << proc.err();
  std::vector<std::unique_ptr<testkit::HttpConn>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<testkit::HttpConn>(files.port));
  const std::string kLine = "Too many open files; accepting again in 100ms";
  ASSERT_TRUE(proc.WaitForOutput(kLine, 5s)) << proc.err();
  long before = CpuTicks(proc.pid());
  std::this_thread::sleep_for(2s);
  long used = CpuTicks(proc.pid()) - before;
  // A loop retrying at once burns a whole core; a paused one next to nothing.
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "ticks used in 2 s";
  // Said once a second at most.
  EXPECT_LE(Count(proc.out() + proc.err(), kLine), 5u);
  // As the idle clients leave, the waiting ones are served.
  idle.clear();
  EXPECT_EQ(HttpDo(files.port, "POST", "/x").status, 404);
  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(10s), 0) << proc.err();
}

// -threads sets how many io threads serve the API; anything but a whole number from 1 up
// stops start-up as any bad flag does.
TEST(Service, ThreadsOption) {
  struct Case {
    std::vector<std::string> args;
    int exit_status;  // -1: serves
    std::string says;
  } cases[] = {
      {{"-threads", "1"}, -1, ""},
      {{"-threads=3"}, -1, ""},
      {{"-threads", "0"}, 2, "invalid value \"0\" for flag -threads"},
      {{"-threads=two"}, 2, "invalid value \"two\" for flag -threads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    testkit::ServiceFiles files;
    files.args = c.args;
    auto proc = files.Start();
    if (c.exit_status < 0) {
      ASSERT_TRUE(testkit::WaitForPort(files.port, 10s)) << proc->err();
      EXPECT_EQ(HttpDo(files.port, "POST", "/x").status, 404);
      proc->Signal(SIGTERM);
      EXPECT_EQ(proc->Wait(10s), 0);
    } else {
      EXPECT_EQ(proc->Wait(10s), c.exit_status);
      EXPECT_NE(proc->err().find(c.says), std::string::npos) << proc->err();
    }
  }
}

}  // namespace
