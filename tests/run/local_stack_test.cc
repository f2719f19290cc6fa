// The README's run command: the whole local stack from one command, every route called
// once, the request log in MongoDB, the instance's key in etcd, and a clean stop; and the
// same command on an etcd and a MongoDB that the user already runs.

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <signal.h>

#include "tests/fixtures/etcd_server.h"
#include "tests/fixtures/http_client.h"
#include "tests/fixtures/mongo_server.h"
#include "tests/fixtures/process.h"

namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Counts every document in tnbase.visitlog, since an empty filter matches all. Each call opens and
// closes its own client. The driver reports a failed count as -1, which a caller polling for a
// minimum sees as "not there yet".
int64_t CountDocs(int port) {
  mongoc_init();
  mongoc_client_t* client =
      mongoc_client_new(("mongodb://127.0.0.1:" + std::to_string(port)).c_str());
  mongoc_collection_t* c = mongoc_client_get_collection(client, "tnbase", "visitlog");
  bson_t filter = BSON_INITIALIZER;
  int64_t n = mongoc_collection_count_documents(c, &filter, nullptr, nullptr, nullptr, nullptr);
  // The collection handle comes from the client, so it is released first.
  mongoc_collection_destroy(c);
  mongoc_client_destroy(client);
  return n;
}

TEST(LocalRun, WholeStackFromTheRunCommand) {
  int api = testkit::FreePort(), etcd = testkit::FreePort(), mongo = testkit::FreePort();
  // Every port is a freshly picked free one, handed over through the environment, so the stack
  // does not collide with servers already running on the machine.
  testkit::Process run({"bash", std::string(TEST_SOURCE_DIR) + "/scripts/run"}, TEST_SOURCE_DIR,
                       {{"API_PORT", std::to_string(api)},
                        {"SIDE_PORT", std::to_string(testkit::FreePort())},
                        {"ETCD_PORT", std::to_string(etcd)},
                        {"ETCD_PEER_PORT", std::to_string(testkit::FreePort())},
                        {"MONGO_PORT", std::to_string(mongo)},
                        {"BACKEND_PORT", std::to_string(testkit::FreePort())},
                        {"MGO_LOGS_COUNT", "1"}});
  ASSERT_TRUE(run.WaitForOutput("API ready at http://127.0.0.1:" + std::to_string(api), 180s))
      << run.out() << run.err();

  const Headers user = {{"userId", "u"}, {"appId", "10000"}, {"Content-Type", "application/json"}};
  const Headers screen = {
      {"userId", "u"}, {"appId", "10000"}, {"type", "1"}, {"Content-Type", "application/json"}};
  // One entry per route, twelve in all, sent in this order. The document count expected further
  // down is the same twelve, so adding or removing an entry means changing the loop bound and the
  // expectation there too.
  struct Call {
    const char* path;
    Headers headers;
    std::string body;
  } calls[] = {
      {"/katn/base/included", {{"appId", "10000"}}, ""},
      {"/katn/base/newest", {{"appId", "10000"}}, ""},
      {"/katn/base/collAction", user, R"({"bids":["DEMO1000"],"baction":"add"})"},
      {"/katn/base/isColled", user, R"({"bids":"DEMO1000"})"},
      {"/katn/base/collList", user, R"({"pagenum":1,"pagesize":10,"label":""})"},
      {"/katn/base/addLabel", user, R"({"name":"x"})"},
      {"/katn/base/getLabel", user, ""},
      {"/katn/base/label", user,
       R"({"lids":"L1","lname":"x","binfo":["DEMO1000"],"laction":"add"})"},
      {"/katn/base/checkSearchScreen", screen,
       R"({"searchvalue":"k","publishtime":"p","selectType":"s"})"},
      {"/katn/base/addSearchScreen", screen,
       R"({"searchvalue":"k","publishtime":"p","selectType":"s"})"},
      {"/katn/base/showSearchScreen", user, R"({"type":"1"})"},
      {"/katn/base/delSearchScreen", user, R"({"id":"S2"})"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.path);
    auto res = testkit::HttpDo(api, "POST", c.path, c.headers, c.body);
    EXPECT_EQ(res.status, 200);
    // rfind with position 0 can match only at the start, so this is a prefix test. The comma
    // belongs to the prefix and ends the number.
    EXPECT_EQ(res.body.rfind(R"({"error_code":0,)", 0), 0u) << res.body;
  }

  int64_t docs = 0;
  // Documents may show up after the replies, so this polls for up to 100 rounds of 50 ms, about
  // five seconds plus the queries, and leaves early once twelve are seen.
  for (int i = 0; i < 100 && docs < 12; ++i) {
    std::this_thread::sleep_for(50ms);
    docs = CountDocs(mongo);
  }
  EXPECT_EQ(docs, 12);

  // stderr is merged into the output so that an etcdctl error shows up in the failure message
  // below.
  std::string cmd = "ETCDCTL_API=3 etcdctl --endpoints=127.0.0.1:" + std::to_string(etcd) +
                    " get --prefix --keys-only 'etcd:///com.gateway/tnbase@' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  // The array is zeroed and the read stops one byte short of its size, so buf stays a terminated
  // string when it is printed.
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  EXPECT_NE(std::string(buf, n).find(":" + std::to_string(api)), std::string::npos) << buf;

  // One SIGTERM to the script must end the whole stack: it exits with 0, and then neither the API
  // nor the etcd and MongoDB it started accept connections. The waits are short because they are
  // expected to fail.
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(30s), 0);
  EXPECT_FALSE(testkit::WaitForPort(api, 200ms));
  EXPECT_FALSE(testkit::WaitForPort(etcd, 200ms));
  EXPECT_FALSE(testkit::WaitForPort(mongo, 200ms));
}

TEST(LocalRun, UsesTheServersTheUserHas) {
  testkit::EtcdServer& etcd = testkit::SharedEtcd();
  ASSERT_TRUE(etcd.ok());
  // Logins succeed only with this password, so a stored document shows that the
  // credentials of the URI reached the service.
  testkit::MongoServer mongo(testkit::MongoServer::Env{{"CONGO_USERS", "logger:p@ss:w"}});
  ASSERT_TRUE(mongo.ok());
  int api = testkit::FreePort();
  // ETCD_ENDPOINTS and MONGO_URI take the place of the port settings used in the test above. In
  // the URI the password p@ss:w is written p%40ss%3Aw, because a bare @ or : would be read as a
  // separator.
  testkit::Process run({"bash", std::string(TEST_SOURCE_DIR) + "/scripts/run"}, TEST_SOURCE_DIR,
                       {{"API_PORT", std::to_string(api)},
                        {"SIDE_PORT", std::to_string(testkit::FreePort())},
                        {"BACKEND_PORT", std::to_string(testkit::FreePort())},
                        {"ETCD_ENDPOINTS", etcd.endpoint()},
                        {"MONGO_URI", "mongodb://logger:p%40ss%3Aw@" + mongo.address() + "/userdb"},
                        {"MGO_LOGS_COUNT", "1"}});
  ASSERT_TRUE(run.WaitForOutput("API ready at http://127.0.0.1:" + std::to_string(api), 180s))
      << run.out() << run.err();
  EXPECT_NE(run.out().find("using your etcd at " + etcd.endpoint()), std::string::npos);
  EXPECT_NE(
      run.out().find("using your MongoDB at " + mongo.address() + ", database userdb, user logger"),
      std::string::npos)
      << run.out();
  // The output names the user and the database, but the decoded password must not appear in it.
  EXPECT_EQ(run.out().find("p@ss"), std::string::npos);
  EXPECT_EQ(run.out().find("started etcd"), std::string::npos);

  auto res = testkit::HttpDo(api, "POST", "/katn/base/included", {{"appId", "10000"}});
  EXPECT_EQ(res.body.rfind(R"({"error_code":0,)", 0), 0u) << res.body;
  std::vector<std::string> docs;
  // Waits for the first document only; the assertion after the loop guards the access to docs[0].
  for (int i = 0; i < 100 && docs.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    docs = mongo.Find("userdb", "visitlog");
  }
  ASSERT_EQ(docs.size(), 1u) << run.err();
  EXPECT_NE(docs[0].find("/katn/base/included"), std::string::npos);
  EXPECT_NE(etcd.Get("etcd:///com.gateway/tnbase@").find(":" + std::to_string(api)),
            std::string::npos);

  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(30s), 0);
  // The user's servers are left running.
  EXPECT_TRUE(testkit::WaitForPort(std::stoi(etcd.endpoint().substr(10)), 1s));
  // A successful query shows that MongoDB still answers with the same login data, and the count
  // that stopping the stack added no document.
  EXPECT_EQ(mongo.Find("userdb", "visitlog").size(), 1u);
}

}  // namespace
