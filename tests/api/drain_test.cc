// Stopping under load: what a SIGTERM does to the requests in flight, to idle
// connections and to the request log, with the service process, an in-process backend
// and the MongoDB-protocol test server.

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "tests/fixtures/fake_backend.h"
#include "tests/fixtures/h2_client.h"
#include "tests/fixtures/http_client.h"
#include "tests/fixtures/mongo_server.h"
#include "tests/fixtures/service.h"

namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(Drain, SigtermAnswersRequestsInProgressRecordsThemAndExits) {
  testkit::MongoServer mongo;
  ASSERT_TRUE(mongo.ok()) << mongo.log();
  testkit::FakeBackend backend;
  backend.Set("NewestBidding", {"", 0, "", 1500ms});  // ends within the drain
  backend.Set("Included", {"", 0, "", 60s});          // outlives it
  testkit::ServiceFiles files;
  // Neither the time limit nor the call deadline may end the slow calls first.
  files.tnbase = "TnBase:\n  Endpoints: [" + backend.address() + "]\n  Timeout: 60000\n";
  files.main_extra = "Timeout: 60000\n";
  files.db =
      "mongo:\n  mgoLog:\n    address: " + mongo.address() + "\n    size: 2\n    dbName: logs\n";
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
  int port = files.port;

  // A keep-alive connection that has been served and now waits idle.
  testkit::HttpConn idle(port);
  ASSERT_TRUE(
      idle.Send("POST /katn/base/getLabel HTTP/1.1\r\nHost: t\r\nuserId: idle\r\nappId: a\r\n"
                "Content-Length: 0\r\n\r\n"));
  ASSERT_EQ(idle.Read().status, 200);

  std::vector<std::future<testkit::HttpResponse>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::async(std::launch::async, [port, i] {
      return testkit::HttpDo(port, "POST", "/katn/base/newest",
                             {{"appId", "a"}, {"userId", "drain-" + std::to_string(i)}}, "", true,
                             20s);
    }));
  }
  auto cut = std::async(std::launch::async, [port] {
    return testkit::HttpDo(port, "POST", "/katn/base/included", {{"userId", "cut"}}, "", true, 30s);
  });
  for (int i = 0; i < 200 && backend.Calls().size() < 6; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(backend.Calls().size(), 6u);

  proc->Signal(SIGTERM);
  // The idle connection is closed at once, and nothing new is accepted.
  EXPECT_TRUE(idle.WaitClosed(3s));
  EXPECT_EQ(testkit::HttpDo(port, "POST", "/katn/base/getLabel", {}, "", true, 2s).status, 0);
  // The requests in progress are answered, each with its connection closing.
  for (auto& f : slow) {
    auto res = f.get();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("Connection"), "close");
  }
  // The one that outlives the drain bound is cut, and the process still ends cleanly.
  EXPECT_EQ(cut.get().status, 0);
  EXPECT_EQ(proc->Wait(15s), 0) << proc->err();

  // Every answered request has its document.
  auto docs = mongo.Find("logs", "visit");
  for (std::string user : {"idle", "drain-0", "drain-1", "drain-2", "drain-3"}) {
    int found = 0;
    for (const auto& d : docs)
      found += d.find("\"userid\" : \"" + user + "\"") != std::string::npos;
    EXPECT_EQ(found, 1) << user << " in\n" << testing::PrintToString(docs);
  }
}

// HTTP/2: the connection is told first that no new streams will be taken (GOAWAY with the
// largest id), then which was the last one taken; the streams in flight are answered and
// recorded as HTTP/1.1 requests are, and a stream opened after the GOAWAY is not served.
TEST(Drain, SigtermAnswersHttp2StreamsInFlightAndRefusesNewOnes) {
  testkit::MongoServer mongo;
  ASSERT_TRUE(mongo.ok()) << mongo.log();
  testkit::FakeBackend backend;
  backend.Set("NewestBidding", {"", 0, "", 1500ms});
  testkit::ServiceFiles files;
  files.tnbase = "TnBase:\n  Endpoints: [" + backend.address() + "]\n  Timeout: 60000\n";
  files.main_extra = "Timeout: 60000\n";
  files.db =
      "mongo:\n  mgoLog:\n    address: " + mongo.address() + "\n    size: 2\n    dbName: logs\n";
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();

  testkit::H2Client c(files.port);
  ASSERT_TRUE(c.ok());
  std::vector<int32_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(c.Request(testkit::H2Client::Post(
        "/katn/base/newest", {{"appid", "a"}, {"userid", "h2drain-" + std::to_string(i)}})));
  }
  for (int i = 0; i < 300 && backend.Calls().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(backend.Calls().size(), 3u);

  proc->Signal(SIGTERM);
  ASSERT_EQ(c.WaitGoAway(5s), std::optional<uint32_t>(0));
  // The final GOAWAY names the last stream taken.
  for (int i = 0; i < 50 && c.goaway_last_stream() != ids.back(); ++i) c.Pump(100ms);
  EXPECT_EQ(c.goaway_last_stream(), ids.back());
  int32_t late = c.Request(testkit::H2Client::Post("/katn/base/newest", {{"userid", "late"}}));
  for (int32_t id : ids) {
    auto r = c.Await(id, 10s);
    EXPECT_EQ(r.status, 200) << id;
    EXPECT_EQ(r.body, R"({"error_code":0,"error_msg":"","data":null})");
  }
  EXPECT_TRUE(c.WaitClosed(10s));
  EXPECT_EQ(c.replies().count(late) ? c.replies().at(late).status : 0, 0);
  EXPECT_EQ(proc->Wait(15s), 0) << proc->err();
  EXPECT_EQ(backend.Calls().size(), 3u);

  auto docs = mongo.Find("logs", "visit");
  for (int i = 0; i < 3; ++i) {
    std::string user = "h2drain-" + std::to_string(i);
    int found = 0;
    for (const auto& d : docs)
      found += d.find("\"userid\" : \"" + user + "\"") != std::string::npos;
    EXPECT_EQ(found, 1) << user << " in\n" << testing::PrintToString(docs);
  }
}

}  // namespace
