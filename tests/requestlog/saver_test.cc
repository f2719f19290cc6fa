// The request log's saver against the MongoDB-protocol test server, reached through a
// proxy that can cut the connections: refused documents, an away database, lost
// replies, the buffer's bound and the flush.

#include "mongodb/saver.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "tests/fixtures/mongo_docs.h"
#include "tests/fixtures/mongo_server.h"
#include "tests/fixtures/tcp_proxy.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mongodb::Batch;
using mongodb::BulkSaver;
using testkit::AppendDoc;
using testkit::Doc;

Batch Docs(int64_t from, int64_t n) {
  Batch b;
  for (int64_t k = from; k < from + n; ++k) AppendDoc(b, {k});
  return b;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// The values of "k" in a collection; each must be there once.
std::multiset<int64_t> Keys(const testkit::MongoServer& mongo, const std::string& coll) {
  std::multiset<int64_t> keys;
  std::regex re(R"re("k" : \{ "\$numberLong" : "(\d+)" \})re");
  for (const auto& d : mongo.Find("db", coll)) {
    std::smatch m;
    if (std::regex_search(d, m, re)) keys.insert(std::stoll(m[1]));
  }
  return keys;
}

std::multiset<int64_t> Range(int64_t from, int64_t n) {
  std::multiset<int64_t> s;
  for (int64_t k = from; k < from + n; ++k) s.insert(k);
  return s;
}

struct Db {
  Db() : proxy(mongo.port()) {
    m.MongodbAddr = proxy.address();
    m.Size = 2;
    m.DbName = "db";
    m.InitPool();
  }
  testkit::MongoServer mongo;
  testkit::TcpProxy proxy;
  mongodb::MongodbSim m;
};

BulkSaver::Options Quick() {
  BulkSaver::Options o;
  o.threads = 2;
  o.first_backoff = 100ms;
  o.max_backoff = 400ms;
  return o;
}

TEST(BulkSaver, ARefusedDocumentCostsOnlyItself) {
  Db db;
  ASSERT_TRUE(db.mongo.ok() && db.proxy.ok());
  ASSERT_TRUE(db.mongo.Command(
      "db", R"({"createIndexes":"clash","indexes":[{"key":{"k":1},"name":"k_1","unique":true}]})"));
  ASSERT_TRUE(
      db.mongo.Command("db", R"({"insert":"clash","documents":[{"k":{"$numberLong":"3"}}]})"));
  struct Case {
    const char* coll;
    Doc third;       // the document the database refuses
    int64_t before;  // documents already in the collection
  } cases[] = {
      {"clash", {3}, 1},
      {"large", {3, mongodb::kMaxDocumentBytes}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coll);
    BulkSaver saver(db.m, Quick());
    Batch b;
    for (Doc d : {Doc{1}, Doc{2}, c.third, Doc{4}, Doc{5}}) AppendDoc(b, d);
    saver.Submit(c.coll, std::move(b));
    ASSERT_TRUE(saver.Flush(Clock::now() + 20s));
    auto st = saver.stats();
    EXPECT_EQ(st.stored, 4);
    EXPECT_EQ(st.refused, 1);
    EXPECT_EQ(st.failures, 0);  // nothing is kept for another try
    EXPECT_EQ(db.mongo.Find("db", c.coll).size(), static_cast<size_t>(4 + c.before));
  }
}

TEST(BulkSaver, DatabaseAwayThenBackLosesNothing) {
  Db db;
  ASSERT_TRUE(db.mongo.ok() && db.proxy.ok());
  BulkSaver saver(db.m, Quick());
  saver.Submit("c", Docs(0, 20));
  ASSERT_TRUE(WaitFor([&] { return saver.stats().stored == 20; }, 20s));
  db.proxy.Cut();
  for (int i = 1; i < 10; ++i) saver.Submit("c", Docs(i * 20, 20));
  ASSERT_TRUE(WaitFor([&] { return saver.stats().failures >= 2; }, 30s));
  EXPECT_EQ(saver.stats().held_docs, 180u);
  db.proxy.Restore();
  // Back-off alone (no flush) brings them in.
  EXPECT_TRUE(WaitFor([&] { return saver.stats().stored == 200; }, 30s));
  auto st = saver.stats();
  EXPECT_EQ(st.held_docs, 0u);
  EXPECT_EQ(st.held_bytes, 0u);
  EXPECT_EQ(st.dropped, 0);
  EXPECT_EQ(Keys(db.mongo, "c"), Range(0, 200));
}

TEST(BulkSaver, ALostReplyDoesNotStoreTwice) {
  Db db;
  ASSERT_TRUE(db.mongo.ok() && db.proxy.ok());
  BulkSaver saver(db.m, Quick());
  saver.Submit("c", Docs(0, 1));  // connects and warms up the pool
  ASSERT_TRUE(saver.Flush(Clock::now() + 20s));
  // The insert of 50 documents is done by the database, but its reply never arrives.
  db.proxy.LoseNextReply(1000);
  saver.Submit("c", Docs(1, 50));
  ASSERT_TRUE(saver.Flush(Clock::now() + 30s));
  EXPECT_EQ(db.proxy.lost_replies(), 1);
  auto st = saver.stats();
  EXPECT_GE(st.failures, 1);
  EXPECT_EQ(st.duplicates, 50);  // found there when sent again
  EXPECT_EQ(st.stored, 51);
  EXPECT_EQ(Keys(db.mongo, "c"), Range(0, 51));
}

TEST(BulkSaver, AFullBufferDropsAndCounts) {
  Db db;
  ASSERT_TRUE(db.mongo.ok() && db.proxy.ok());
  db.proxy.Cut();
  Batch probe = Docs(0, 10);
  probe.Compact();
  BulkSaver::Options o = Quick();
  o.max_bytes = 3 * probe.bytes();  // room for three batches of ten
  BulkSaver saver(db.m, o);
  for (int i = 0; i < 10; ++i) saver.Submit("c", Docs(i * 10, 10));
  auto st = saver.stats();
  EXPECT_EQ(st.held_docs, 30u);
  EXPECT_EQ(st.dropped, 70);
  db.proxy.Restore();
  ASSERT_TRUE(saver.Flush(Clock::now() + 30s));
  st = saver.stats();
  EXPECT_EQ(st.stored, 30);
  EXPECT_EQ(st.dropped, 70);
  EXPECT_EQ(Keys(db.mongo, "c"), Range(0, 30));
}

TEST(BulkSaver, FlushSavesBatchesWaitingForARetry) {
  Db db;
  ASSERT_TRUE(db.mongo.ok() && db.proxy.ok());
  BulkSaver::Options o = Quick();
  o.first_backoff = o.max_backoff = 10min;  // only the flush tries again
  BulkSaver saver(db.m, o);
  db.proxy.Cut();
  saver.Submit("c", Docs(0, 10));
  saver.Submit("c", Docs(10, 10));
  ASSERT_TRUE(WaitFor([&] { return saver.stats().failures >= 1; }, 30s));
  // While the database is away the flush gives up at its deadline.
  auto start = Clock::now();
  EXPECT_FALSE(saver.Flush(Clock::now() + 1s));
  EXPECT_LT(Clock::now() - start, 10s);
  db.proxy.Restore();
  ASSERT_TRUE(saver.Flush(Clock::now() + 30s));
  EXPECT_EQ(saver.stats().stored, 20);
  EXPECT_EQ(Keys(db.mongo, "c"), Range(0, 20));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A login the database refuses does not change by retrying, but the password may be
// fixed: the batch is tried again and again, and the refusal reported at once, then at
// most once a minute with its count (here at the flush, which says what was held back).
TEST(BulkSaver, ALastingRefusalIsTriedAgainAndReportedWithItsCount) {
  testkit::MongoServer mongo(testkit::MongoServer::Env{{"CONGO_USERS", "u:right"}});
  ASSERT_TRUE(mongo.ok()) << mongo.log();
  mongodb::MongodbSim m;
  m.MongodbAddr = mongo.address();
  m.Size = 2;
  m.DbName = "db";
  m.UserName = "u";
  m.Password = "wrong";
  m.InitPool();
  testing::internal::CaptureStderr();
  int64_t failures = 0;
  {
    BulkSaver saver(m, Quick());
    saver.Submit("c", Docs(0, 3));
    EXPECT_TRUE(WaitFor([&] { return saver.stats().failures >= 4; }, 20s));
    EXPECT_FALSE(saver.Flush(Clock::now() + 500ms));
    failures = saver.stats().failures;
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(err, "save..visit..log 3\n"), 1u) << err;  // one batch, one save
  EXPECT_EQ(Count(err, "mgo savebulk error: Authentication failed.\n"), 1u) << err;
  std::smatch m2;
  ASSERT_TRUE(std::regex_search(
      err, m2,
      std::regex(
          R"(mgo savebulk error: Authentication failed\. \((\d+) times since the last report\)\n)")))
      << err;
  EXPECT_GE(std::stoll(m2[1]), 3);
  EXPECT_LE(std::stoll(m2[1]), failures);
  EXPECT_EQ(Count(err, "mgo savebulk error: "), 2u) << err;
  EXPECT_EQ(Count(err, R"("content":"cluster: Failed authentication to )"), 1u) << err;
}

// The driver's lines at their levels in the service log; the same line again within a
// minute is held back and counted, and given with the next line that is written.
TEST(DriverLog, LevelsAndRepeats) {
  using std::chrono::seconds;
  auto t0 = Clock::now();
  // Whatever the driver said before (in an earlier test of this process) is written now.
  mongodb::DriverLog(MONGOC_LOG_LEVEL_WARNING, "test", "start", t0 - seconds(1));
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  for (int i = 0; i <= 5; ++i)
    mongodb::DriverLog(MONGOC_LOG_LEVEL_WARNING, "cluster", "refused", t0 + seconds(i));
  mongodb::DriverLog(MONGOC_LOG_LEVEL_WARNING, "cluster", "refused", t0 + seconds(61));
  mongodb::DriverLog(MONGOC_LOG_LEVEL_WARNING, "cluster", "refused", t0 + seconds(62));
  mongodb::DriverLog(MONGOC_LOG_LEVEL_ERROR, "mongoc", "bad uri", t0 + seconds(63));
  mongodb::DriverLog(MONGOC_LOG_LEVEL_CRITICAL, "mongoc", "gone", t0 + seconds(64));
  mongodb::DriverLog(MONGOC_LOG_LEVEL_INFO, "mongoc", "note", t0 + seconds(65));
  mongodb::DriverLog(MONGOC_LOG_LEVEL_DEBUG, "cluster", "detail", t0 + seconds(66));
  mongodb::DriverLog(MONGOC_LOG_LEVEL_TRACE, "cluster", "step", t0 + seconds(67));
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::regex content(R"re("level":"(\w+)","content":"([^"]*)")re");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), content);
       it != std::sregex_iterator(); ++it) {
    lines.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "error cluster: refused",
                       "error cluster: refused (6 times since the last report)",
                       "error cluster: refused (once since the last report)",
                       "error mongoc: bad uri",
                       "severe mongoc: gone",
                   }))
      << err;
  EXPECT_NE(out.find(R"("level":"info","content":"mongoc: note")"), std::string::npos) << out;
  EXPECT_EQ((out + err).find("detail"), std::string::npos);
  EXPECT_EQ((out + err).find("step"), std::string::npos);
}

}  // namespace
