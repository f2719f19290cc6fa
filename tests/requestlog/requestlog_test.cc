// The request log: classification helpers, the bulk save, and the documents that real
// requests leave in a MongoDB-protocol server.

#include "common/requestlog.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "common/requestlog_layer.h"
#include "mongodb/mongodb.h"
#include "tests/fixtures/http_client.h"
#include "tests/fixtures/mongo_docs.h"
#include "tests/fixtures/mongo_server.h"
#include "tests/fixtures/service.h"
#include "tests/fixtures/tcp_proxy.h"

namespace {

using namespace std::chrono_literals;

// The cases pin which token wins when a user agent holds several. Chrome's string also ends in
// "Safari/537.36", so Chrome has to be matched before Safari. The iPhone string gives "Mac"
// because it contains "Mac OS X", and the Android one gives "Linux". IE11 is known by Trident and
// rv:11.0, since that string has no "MSIE". Whatever matches nothing, the empty string included,
// gets the catch-all "其他".
TEST(Classify, OsAndBrowser) {
  struct Case {
    const char* ua;
    const char* os;
    const char* browse;
  } cases[] = {
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36",
       "Window10", "Chrome"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Safari/604.1",
       "Mac", "Safari"},
      {"Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 Chrome/120.0 Mobile", "Linux", "Chrome"},
      {"Mozilla/5.0 (Trident/7.0; rv:11.0) like Gecko", "其他", "IE11"},
      {"Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.1)", "Windows XP", "IE"},
      {"", "其他", "其他"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ua);
    EXPECT_EQ(common::GetOS(c.ua), c.os);
    EXPECT_EQ(common::GetBrowse(c.ua), c.browse);
  }
}

// Each case builds an exchange and goes through RecordOf, so it covers both the copying of the
// headers into the record and the choice GetIp makes. A header holding "unknown" or only blanks
// counts as absent and the next one is tried. The peer address is the last resort, with its port
// and any IPv6 brackets taken off: "[::1]:80" becomes "::1". The mixed spellings of the header
// names show that their case does not matter.
TEST(Classify, ClientAddress) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string peer;
    std::string want;
  } cases[] = {
      {"forwarded list kept whole",
       {{"X-Forwarded-For", "1.1.1.1, 2.2.2.2"}},
       "9.9.9.9:1",
       "1.1.1.1, 2.2.2.2"},
      {"unknown skipped",
       {{"x-forwarded-for", "unknown"}, {"Http_Client_Ip", "3.3.3.3"}},
       "9.9.9.9:1",
       "3.3.3.3"},
      {"blank skipped",
       {{"http_client_ip", "   "}, {"remote_addr", "4.4.4.4"}},
       "9.9.9.9:1",
       "4.4.4.4"},
      {"peer without port", {}, "9.9.9.9:1234", "9.9.9.9"},
      {"ipv6 peer", {}, "[::1]:80", "::1"},
      {"no peer", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::http::Exchange ex;
    for (const auto& [k, v] : c.headers) ex.req.insert(k, v);
    ex.peer = c.peer;
    auto record = common::RecordOf(ex);
    EXPECT_EQ(common::GetIp(&record), c.want);
  }
  // A null record is allowed and gives an empty address, the same answer as a record with no
  // headers and no peer.
  EXPECT_EQ(common::GetIp(nullptr), "");
}

TEST(MongodbSim, SizeBelowOneStillSavesThroughOneSlot) {
  testkit::MongoServer mongo;
  ASSERT_TRUE(mongo.ok()) << mongo.log();
  mongodb::MongodbSim m;
  m.MongodbAddr = mongo.address();
  // Taken literally, 0 would leave no slot for a save to run in. The three documents below arrive
  // only if the pool still gets at least one.
  m.Size = 0;
  m.DbName = "db";
  m.InitPool();
  auto out = m.SaveBulk("c", testkit::DocsWithKeys({1, 2, 3}), false);
  EXPECT_EQ(out.error.message, "");
  EXPECT_EQ(out.inserted, 3);
  EXPECT_TRUE(out.again.empty());
  EXPECT_EQ(mongo.Find("db", "c").size(), 3u);
}

// Open takes a save slot and Close gives one back. No server needs to listen at this address: the
// calls to Open return without a database answering, so the test measures only the slots.
TEST(MongodbSim, SaveSlotsBoundConcurrentSaves) {
  mongodb::MongodbSim m;
  m.MongodbAddr = "127.0.0.1:1";
  m.Size = 2;
  m.InitPool();
  // With a size of 2 these two calls use up the slots, so the call in the thread has to block.
  m.Open();
  m.Open();
  std::atomic<bool> third{false};
  std::thread t([&] {
    m.Open();
    third = true;
  });
  // That the third call stays blocked can only be observed over a period, so the thread is given
  // time to start and get through if it could.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(third);
  // The slot has to come back before the join; the thread would otherwise stay in Open and the
  // join would not return.
  m.Close();
  t.join();
  EXPECT_TRUE(third);
}

// The fault is reported on the standard log in one line, and the documents come back to
// be sent again.
TEST(MongodbSim, WithoutAClientASaveReportsTheFaultOnce) {
  mongodb::MongodbSim never_opened;
  mongodb::MongodbSim unreachable;
  unreachable.MongodbAddr = "";  // not a valid address list: no client
  unreachable.InitPool();
  const std::string fault = "no MongoDB client: the pool was never connected";
  // The two objects differ in initialised(), which is false for the first and true for the second,
  // but neither is connected. A save has to treat them alike: same message, nothing inserted, both
  // documents handed back.
  for (auto* m : {&never_opened, &unreachable}) {
    SCOPED_TRACE(m->initialised() ? "connecting failed" : "InitPool never ran");
    EXPECT_FALSE(m->connected());
    testing::internal::CaptureStderr();
    auto out = m->SaveBulk("c", testkit::DocsWithKeys({1, 2}), false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.error.message, fault);
    EXPECT_EQ(out.inserted, 0);
    EXPECT_EQ(out.again.size(), 2u);
    EXPECT_NE(err.find(fault + "\n"), std::string::npos) << err;
    // Counting the newlines catches a second report of any wording, which the search for the known
    // text would miss.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// Several hosts reach the driver as a seed list, with nothing that would pin it to the
// first one: it finds a replica set from any member and follows its primary.
TEST(MongodbSim, SeveralHostsAreTheDriversSeedList) {
  mongodb::MongodbSim m;
  m.MongodbAddr = "db-0.example:27017,db-1.example:27018,10.0.0.7";
  m.Size = 5;
  bson_error_t err;
  // The driver's own parser reads the address, so the test checks what the driver will understand
  // and not how the string is spelled. The parsed object belongs to the test and is released at
  // the end.
  mongoc_uri_t* uri = mongoc_uri_new_with_error(m.Uri().c_str(), &err);
  ASSERT_NE(uri, nullptr) << err.message;
  std::vector<std::string> hosts;
  for (const mongoc_host_list_t* h = mongoc_uri_get_hosts(uri); h; h = h->next) {
    hosts.push_back(h->host_and_port);
  }
  // The third host was given without a port and gets MongoDB's default, 27017, while the two
  // explicit ports are kept.
  EXPECT_EQ(hosts, (std::vector<std::string>{"db-0.example:27017", "db-1.example:27018",
                                             "10.0.0.7:27017"}));
  EXPECT_EQ(mongoc_uri_get_replica_set(uri), nullptr);
  EXPECT_FALSE(mongoc_uri_has_option(uri, MONGOC_URI_DIRECTCONNECTION));
  // The 0 is what the driver returns when the option is absent, so a missing pool size cannot pass
  // for the 5 set above.
  EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 0), 5);
  mongoc_uri_destroy(uri);
}

// Runs the real service as a child process with a database of its own. `count` is the batch size:
// that many recorded requests fill a batch and start a save. The default routes exclude
// /katn/base/included, so tests that want requests to that path recorded pass an empty list.
struct LoggedService {
  explicit LoggedService(int64_t count,
                         std::string routes = "ExcludeRoute: [\"^/katn/base/included\"]\n",
                         std::string main_extra = "")
      : proxy(mongo.port()) {
    files.main_extra = std::move(main_extra);
    // 17 is the length of "MgoLogsCount: 100", so the whole setting is replaced and no digit of
    // the old number is left behind. If the text were not in the file, find would give npos and
    // replace would throw, so the test cannot run on with the wrong batch size.
    files.main.replace(files.main.find("MgoLogsCount: 100"), 17,
                       "MgoLogsCount: " + std::to_string(count));
    // The service reaches the database through the proxy, which can cut it off.
    files.db =
        "mongo:\n  mgoLog:\n    address: " + proxy.address() + "\n    size: 2\n    dbName: logs\n";
    files.routes = std::move(routes);
    // The configuration has to be complete before this call, because the process is started from
    // these files.
    proc = files.Start();
  }
  // Waits until the request log holds `n` documents.
  std::vector<std::string> WaitForDocs(size_t n, std::chrono::milliseconds timeout) {
    // On a timeout the shorter list is returned without an error, so callers check its size. The
    // loop also ends as soon as `n` is reached, so a surplus document that arrives later is not
    // seen here.
    std::vector<std::string> docs = mongo.Find("logs", "visit");
    for (auto end = std::chrono::steady_clock::now() + timeout;
         docs.size() < n && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(50ms);
      docs = mongo.Find("logs", "visit");
    }
    return docs;
  }
  // The order of these members matters. The proxy is built from the server's port, so the server
  // comes first. Destruction runs backwards, so the process handle goes before the proxy and the
  // database it talks to.
  testkit::MongoServer mongo;
  testkit::TcpProxy proxy;
  testkit::ServiceFiles files;
  std::unique_ptr<testkit::Process> proc;
};

// With a batch size of 2 the first request waits in the buffer, and the ones that must not be
// recorded are sent while it waits. If one of them were recorded it would fill the batch and
// become the second document, and the check of docs[1] further down would fail.
TEST(RequestLog, DocumentsOfRealRequestsAndTheShutdownSave) {
  LoggedService s(2);
  ASSERT_TRUE(s.mongo.ok());
  ASSERT_TRUE(testkit::WaitForPort(s.files.port, 15s)) << s.proc->err();
  int port = s.files.port;
  const std::string ua = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120.0 Safari/537.36";
  testkit::HttpDo(port, "POST", "/katn/base/newest?from=home",
                  {{"appId", "a"},
                   {"userId", "u9"},
                   {"User-Agent", ua},
                   {"Referer", "https://x/"},
                   {"X-Forwarded-For", "1.1.1.1, 2.2.2.2"},
                   {"Content-Type", "application/json"}},
                  R"({"city":"c"})");
  // Excluded, unrouted, wrong-method and oversized requests leave nothing.
  testkit::HttpDo(port, "POST", "/katn/base/included", {});
  testkit::HttpDo(port, "POST", "/katn/base/nothing", {});
  testkit::HttpDo(port, "GET", "/katn/base/newest", {});
  // 1048577 is 1024 * 1024 + 1, one byte more than 1 MiB.
  testkit::HttpDo(port, "POST", "/katn/base/newest", {{"appId", "a"}}, std::string(1048577, 'x'));
  EXPECT_TRUE(s.mongo.Find("logs", "visit").empty());
  // The second routed request fills the batch of two.
  testkit::HttpDo(port, "POST", "/katn/base/newest",
                  {{"appId", "a"}, {"Content-Type", "text/plain"}}, "raw \xFF body");
  std::vector<std::string> docs;
  // A document can appear after its response has been received, so the collection is polled, 100
  // times 50 ms or about 5 s at most.
  for (int i = 0; i < 100 && docs.size() < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    docs = s.mongo.Find("logs", "visit");
  }
  ASSERT_EQ(docs.size(), 2u) << s.proc->err();
  const std::string& d = docs[0];
  // The documents are compared as extended JSON text, where a 64-bit number shows as $numberLong
  // and a 32-bit one as $numberInt. The time fields change from run to run, so only their names
  // and types are matched. "mdescribe" is empty because it holds the unread part of a body, and
  // this JSON body had been read before the recording.
  for (const char* want : {R"("date" : { "$numberLong" : ")", R"("year" : { "$numberInt" : ")",
                           R"("minutes" : { "$numberInt" : ")", R"("ip" : "1.1.1.1, 2.2.2.2")",
                           R"("refer" : "https://x/")", R"("mdescribe" : "")",
                           R"("os" : "Window10")", R"("browse" : "Chrome")", R"("method" : "POST")",
                           R"("url" : "/katn/base/newest?from=home")", R"("userid" : "u9")"}) {
    EXPECT_NE(d.find(want), std::string::npos) << want << "\n" << d;
  }
  // The byte FF cannot occur in UTF-8, which BSON strings must be, so it is stored as the
  // replacement character U+FFFD, bytes EF BF BD. Those bytes stand in an ordinary literal between
  // the raw ones because raw literals do not process escapes.
  EXPECT_NE(docs[1].find(R"("mdescribe" : "raw )"
                         "\xEF\xBF\xBD"
                         R"( body")"),
            std::string::npos)
      << docs[1];
  EXPECT_NE(docs[1].find(R"("os" : "其他")"), std::string::npos);
  EXPECT_NE(s.proc->err().find("save..visit..log 2"), std::string::npos);

  // One more stays buffered until the service stops, then it is saved.
  testkit::HttpDo(port, "POST", "/katn/base/newest", {{"appId", "a"}});
  s.proc->Signal(SIGTERM);
  // Once the process has ended nothing more can be written, so the count below needs no polling.
  EXPECT_EQ(s.proc->Wait(15s), 0);
  EXPECT_EQ(s.mongo.Find("logs", "visit").size(), 3u);
}

TEST(RequestLog, BatchOfOneSavesEachRequest) {
  LoggedService s(1, "ExcludeRoute: []\n");
  ASSERT_TRUE(testkit::WaitForPort(s.files.port, 15s)) << s.proc->err();
  // No request here waits for a companion: three requests make three full batches, each with its
  // own save.
  for (int i = 0; i < 3; ++i) testkit::HttpDo(s.files.port, "POST", "/katn/base/included", {});
  size_t n = 0;
  for (int i = 0; i < 100 && n < 3; ++i) {
    std::this_thread::sleep_for(50ms);
    n = s.mongo.Find("logs", "visit").size();
  }
  EXPECT_EQ(n, 3u);
}

TEST(RequestLog, AnUnreadBodyIsCutInTheDocument) {
  LoggedService s(1, "ExcludeRoute: []\n");
  ASSERT_TRUE(testkit::WaitForPort(s.files.port, 15s)) << s.proc->err();
  // The two-byte character takes up bytes 65536 and 65537, so a plain cut at 64 KiB would keep
  // only its first half. The cut has to fall back to 65535 bytes, while the mark gives the full
  // length, 65535 + 2 + 200000 = 265537. The body is sent as text/plain so that it is still unread
  // when the record is made.
  std::string body = std::string(65535, 'x') + "\xC3\xA9" + std::string(200000, 'y');
  testkit::HttpDo(s.files.port, "POST", "/katn/base/newest",
                  {{"appId", "a"}, {"Content-Type", "text/plain"}}, body);
  auto docs = s.WaitForDocs(1, 10s);
  ASSERT_EQ(docs.size(), 1u) << s.proc->err();
  // 64 KiB at most, not splitting the two-byte character at the cut, and marked.
  EXPECT_NE(docs[0].find(R"("mdescribe" : ")" + std::string(65535, 'x') +
                         "...[cut: " + std::to_string(body.size()) + R"( bytes in all]")"),
            std::string::npos);
}

// The form stage reads a form body of either kind, so none of it is left for "mdescribe";
// a body larger than anything holds (no MaxBytes) is read, counted and cut in the document.
TEST(RequestLog, FormBodiesAreReadAndHugeBodiesCounted) {
  // A time limit that lets 40 MiB through a sanitizer build.
  LoggedService s(3, "ExcludeRoute: []\n", "MaxBytes: 0\nTimeout: 60000\n");
  ASSERT_TRUE(testkit::WaitForPort(s.files.port, 15s)) << s.proc->err();
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers user = {{"userId", "u"}, {"appId", "a"}};
  auto with = [&](const char* ctype) {
    Headers h = user;
    h.emplace_back("Content-Type", ctype);
    return h;
  };
  EXPECT_EQ(testkit::HttpDo(s.files.port, "POST", "/katn/base/getLabel",
                            with("application/x-www-form-urlencoded"), "a=1&b=2")
                .status,
            200);
  EXPECT_EQ(
      testkit::HttpDo(s.files.port, "POST", "/katn/base/getLabel",
                      with("multipart/form-data; boundary=zz"),
                      "--zz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--zz--\r\n")
          .status,
      200);
  // 40 << 20 is 41943040 bytes, and the mark in the document must give this full number although
  // only the first 64 KiB are kept.
  const size_t huge = 40u << 20;
  EXPECT_EQ(testkit::HttpDo(s.files.port, "POST", "/katn/base/getLabel", with("text/plain"),
                            std::string(huge, 'h'), true, 60s)
                .status,
            200);
  auto docs = s.WaitForDocs(3, 10s);
  ASSERT_EQ(docs.size(), 3u) << s.proc->err();
  std::string all = docs[0] + docs[1] + docs[2];
  size_t empty = 0;
  // Each comparison adds 0 or 1. The two form bodies leave an empty "mdescribe" and the plain text
  // body does not, hence the 2 below, whatever order the documents come in.
  for (const auto& d : docs) empty += d.find(R"("mdescribe" : "")") != std::string::npos;
  EXPECT_EQ(empty, 2u) << all;
  // These are one-byte characters, so the cut lands on exactly 65536 and needs no stepping back.
  EXPECT_NE(
      all.find(std::string(65536, 'h') + "...[cut: " + std::to_string(huge) + R"( bytes in all]")"),
      std::string::npos);
}

TEST(RequestLog, ABodyCutShortByTheTimeLimitIsStillRecorded) {
  LoggedService s(1, "ExcludeRoute: []\n", "Timeout: 300\n");
  ASSERT_TRUE(testkit::WaitForPort(s.files.port, 15s)) << s.proc->err();
  // Half the declared body, then nothing: the time limit answers while the body is read.
  testkit::HttpConn conn(s.files.port);
  // Only 9 of the 20 declared bytes are sent and the connection stays open, so the service goes on
  // waiting for the other 11 and does not see an end of stream.
  ASSERT_TRUE(
      conn.Send("POST /katn/base/getLabel HTTP/1.1\r\nHost: t\r\nuserId: slow\r\nappId: a\r\n"
                "Content-Type: application/json\r\nContent-Length: 20\r\n\r\n{\"pad\":\"p"));
  EXPECT_EQ(conn.Read().status, 503);
  auto docs = s.WaitForDocs(1, 10s);
  ASSERT_EQ(docs.size(), 1u) << s.proc->err();
  // The user id comes from the headers, which had arrived in full, so it is recorded even though
  // the body never was.
  EXPECT_NE(docs[0].find(R"("userid" : "slow")"), std::string::npos) << docs[0];
}

TEST(RequestLog, ARefusedDocumentLeavesTheRestOfItsBatch) {
  LoggedService s(5, "ExcludeRoute: []\n");
  // The unique index has to exist before the first insert. Of the users u0, u1, u1, u2, u3 the
  // second u1 then breaks it, so a batch of five leaves four documents.
  ASSERT_TRUE(s.mongo.Command(
      "logs",
      R"({"createIndexes":"visit","indexes":[{"key":{"userid":1},"name":"u","unique":true}]})"));
  ASSERT_TRUE(testkit::WaitForPort(s.files.port, 15s)) << s.proc->err();
  for (const char* user : {"u0", "u1", "u1", "u2", "u3"}) {
    testkit::HttpDo(s.files.port, "POST", "/katn/base/newest", {{"appId", "a"}, {"userId", user}});
  }
  EXPECT_EQ(s.WaitForDocs(4, 10s).size(), 4u) << s.proc->err();
  const std::string line = "the database refused 1 of 5 documents for visit";
  // The report may be written after the documents can already be found, so it is waited for
  // separately.
  EXPECT_TRUE(s.proc->WaitForOutput(line, 5s)) << s.proc->err();
  std::string err = s.proc->err();
  // The first and the last occurrence are the same only if there is just one. Both would be npos
  // if there were none, but the wait above has already shown that the line is there.
  EXPECT_EQ(err.find(line), err.rfind(line));  // once
  EXPECT_NE(err.find("mgo savebulk error: "), std::string::npos) << err;
  EXPECT_NE(err.find("mgo savebulk size: 4\n"), std::string::npos) << err;
}

TEST(RequestLog, DatabaseAwayThenBackKeepsEveryDocumentOnce) {
  LoggedService s(5);
  ASSERT_TRUE(testkit::WaitForPort(s.files.port, 15s)) << s.proc->err();
  auto send = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      testkit::HttpDo(s.files.port, "POST", "/katn/base/newest",
                      {{"appId", "a"}, {"userId", "u" + std::to_string(i)}});
    }
  };
  // One full batch is stored first, so the cut hits a service that has already reached its
  // database. The 25 requests after the cut make five more batches.
  send(0, 5);
  ASSERT_EQ(s.WaitForDocs(5, 10s).size(), 5u) << s.proc->err();
  s.proxy.Cut();
  send(5, 30);
  // Restoring only after a reported failure makes sure that at least one save really met the
  // outage and had to be repeated.
  EXPECT_TRUE(s.proc->WaitForOutput("mgo savebulk error: ", 15s));
  s.proxy.Restore();
  auto docs = s.WaitForDocs(30, 30s);
  // A multiset keeps repeats, so a document stored twice makes the comparison fail just as a
  // missing one does.
  std::multiset<std::string> users;
  std::regex re(R"re("userid" : "(u\d+)")re");
  for (const auto& d : docs) {
    std::smatch m;
    if (std::regex_search(d, m, re)) users.insert(m[1]);
  }
  std::multiset<std::string> want;
  for (int i = 0; i < 30; ++i) want.insert("u" + std::to_string(i));
  EXPECT_EQ(users, want) << s.proc->err();
}

TEST(RequestLog, NoPoolDropsBatchesAndServes) {
  testkit::ServiceFiles files;
  files.main.replace(files.main.find("MgoLogsCount: 100"), 17, "MgoLogsCount: 1");
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
  // Losing the log must not cost the client its answer: the request succeeds although its record
  // is dropped.
  EXPECT_EQ(testkit::HttpDo(files.port, "POST", "/katn/base/included", {}).status, 200)
      << proc->err();
  EXPECT_TRUE(proc->WaitForOutput("dropped a batch of 1 documents for visit", 5s)) << proc->err();
  EXPECT_EQ(proc->out().find("--初始化 mongodb log--"), std::string::npos);
}

// The search resumes one character after each match, so overlapping matches count too, and "aa"
// occurs twice in "aaa". A text that begins a longer one is also counted inside it, which is why
// some of the expected texts end in a newline.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Full batches of one document, whatever the database does: without a usable address each
// still starts its save; without a pool each is dropped; a login the database refuses is
// tried again and again but reported once; the driver's own lines reach the service log;
// and a path that is not UTF-8 is excluded as text. Each case ends with a stop, which
// reports what was held back.
TEST(RequestLog, BatchesWhateverTheDatabaseDoes) {
  // Logins succeed for u:right only; every command the server runs is traced.
  testkit::MongoServer mongo({{"CONGO_USERS", "u:right"}, {"CONGO_TRACE", "1"}});
  ASSERT_TRUE(mongo.ok()) << mongo.log();
  // `extra` is put straight after the last setting, so its lines need four spaces of indentation
  // to belong to mgoLog.
  auto db_file = [](const std::string& address, const std::string& db, const std::string& extra) {
    return "mongo:\n  mgoLog:\n    address: " + address + "\n    size: 2\n    dbName: " + db +
           "\n" + extra;
  };
  auto twenty = std::vector<std::string>(20, "/katn/base/included");
  // The expected counts follow from how repeats are reported: the first event at once, the later
  // ones held back and summed up at the stop. Twenty dropped batches therefore give one line for a
  // single batch and one for 19. In the refused login case the text without "(" is counted twice
  // because it also begins the summary line, and the text with "(" once.
  struct Case {
    const char* name;
    std::string db;
    std::string routes;
    std::vector<std::string> targets;                        // one request each, in order
    std::function<bool(const testkit::Process&)> settled;    // waited for before the stop
    std::vector<std::pair<std::string, size_t>> err_counts;  // on stderr, so many times
    std::string docs_db;  // when set, the documents left in its "visit" collection
    std::vector<std::string> doc_urls;
  } cases[] = {
      {"unusable address",
       db_file("127.0.0.1:notaport", "logs_a", ""),
       "ExcludeRoute: []\n",
       twenty,
       [](const auto& p) { return Count(p.err(), "save..visit..log 1\n") == 20; },
       {{"save..visit..log 1\n", 20},
        {"mgo init error: ", 1},
        {"request log: no MongoDB client: dropped a batch of 1 documents for visit", 1},
        {"request log: no MongoDB client: dropped 19 batches (19 documents) for visit since the "
         "last report",
         1},
        // The driver's line in the service log, and only there.
        {R"("level":"error","content":"mongoc: Port could not be parsed")", 1},
        {"Port could not be parsed", 1}}},
      {"no pool",
       "{}\n",
       "ExcludeRoute: []\n",
       twenty,
       [](const auto& p) { return Count(p.err(), "dropped a batch of 1 documents") == 1; },
       {{"save..visit..log", 0},
        {"request log: no MongoDB pool: dropped a batch of 1 documents for visit", 1},
        {"request log: no MongoDB pool: dropped 19 batches (19 documents) for visit since the last "
         "report",
         1}}},
      {"refused login",
       db_file(mongo.address(), "logs_c", "    userName: u\n    password: wrong\n"),
       "ExcludeRoute: []\n",
       {"/katn/base/included", "/katn/base/included"},
       // Tried again and again.
       [&mongo](const auto&) { return Count(mongo.log(), "AuthenticationFailed") >= 4; },
       {{"save..visit..log 1\n", 2},
        // At once, then with its count when the stop gives up.
        {"mgo savebulk error: Authentication failed.", 2},
        {"mgo savebulk error: Authentication failed. (", 1},
        {R"("content":"cluster: Failed authentication to )", 1}}},
      {"exclusion of a path that is not UTF-8",
       db_file(mongo.address(), "logs_d", ""),
       "ExcludeRoute: [\"^/katn/base/included/.*$\"]\n",
       {"/katn/base/included/%FF/..", "/katn/base/included/%C3%A9/..", "/katn/base/newest"},
       [&mongo](const auto&) { return !mongo.Find("logs_d", "visit").empty(); },
       {},
       "logs_d",
       {"/katn/base/newest"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ServiceFiles files;
    files.main.replace(files.main.find("MgoLogsCount: 100"), 17, "MgoLogsCount: 1");
    files.db = c.db;
    files.routes = c.routes;
    auto proc = files.Start();
    ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
    for (const auto& target : c.targets) {
      int status = testkit::HttpDo(files.port, "POST", target, {{"appId", "a"}}).status;
      // A route answers: its requests reach the recorder.
      if (target.rfind("/katn/base/included", 0) == 0) {
        // The two targets with escaped bytes must answer 200 as well. This shows that it is the
        // exclusion pattern, and not a missing route, that keeps them out of the log.
        EXPECT_EQ(status, 200) << target;
      }
    }
    auto end = std::chrono::steady_clock::now() + 30s;
    // The stop must not come before the case has reached its state, or the counts would depend on
    // timing. The condition is tested once more after the loop, so that running out of the 30 s
    // shows up as a failure.
    while (!c.settled(*proc) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(c.settled(*proc)) << proc->err();
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(30s), 0);
    // The output is read only after the exit, because the summaries of held back reports are
    // written during the stop.
    std::string err = proc->err();
    for (const auto& [text, times] : c.err_counts) {
      EXPECT_EQ(Count(err, text), times) << text << "\n" << err;
    }
    if (!c.docs_db.empty()) {
      std::vector<std::string> urls;
      std::regex re(R"re("url" : "([^"]*)")re");
      for (const auto& d : mongo.Find(c.docs_db, "visit")) {
        std::smatch m;
        if (std::regex_search(d, m, re)) urls.push_back(m[1]);
      }
      // The two excluded requests were sent before the recorded one, so its being the only URL
      // here shows that they were left out and not merely late.
      EXPECT_EQ(urls, c.doc_urls);
    }
  }
}

TEST(RequestLog, BadExcludePatternEndsStartUp) {
  testkit::ServiceFiles files;
  // The first pattern is valid and the second has an unclosed group, so one bad entry is enough to
  // end the start, even behind a good one.
  files.routes = "ExcludeRoute: [\"ok\", \"(unclosed\"]\n";
  auto proc = files.Start();
  auto code = proc->Wait(15s);
  // An empty result would mean that the process was still running after 15 s, so this is checked
  // before the code is read.
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(proc->err().find("(unclosed"), std::string::npos) << proc->err();
  EXPECT_EQ(proc->out().find("Starting server"), std::string::npos);
}

}  // namespace
