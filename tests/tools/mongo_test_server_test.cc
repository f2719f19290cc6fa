// The MongoDB-protocol test server that the request-log tests and the local run stand on:
// the behaviours they rely on, each of which the npm package gets wrong without our start
// script's fixes.

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <regex>

#include "tests/fixtures/mongo_server.h"

namespace {

using namespace std::chrono_literals;

struct Client {
  explicit Client(const std::string& uri) : c(mongoc_client_new(uri.c_str())) {}
  ~Client() { mongoc_client_destroy(c); }
  mongoc_client_t* c;
};

bson_t* Json(const std::string& text) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<ssize_t>(text.size()), &err);
  EXPECT_NE(b, nullptr) << err.message;
  return b;
}

// One ordered insert of `docs` (extended JSON); returns nInserted and the error text.
std::pair<int64_t, std::string> InsertMany(mongoc_client_t* c, const char* coll,
                                           const std::vector<std::string>& docs) {
  mongoc_collection_t* col = mongoc_client_get_collection(c, "t", coll);
  mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(col, nullptr);
  for (const auto& d : docs) {
    bson_t* b = Json(d);
    mongoc_bulk_operation_insert_with_opts(bulk, b, nullptr, nullptr);
    bson_destroy(b);
  }
  bson_t reply;
  bson_error_t err;
  bool ok = mongoc_bulk_operation_execute(bulk, &reply, &err);
  bson_iter_t it;
  int64_t n = bson_iter_init_find(&it, &reply, "nInserted") ? bson_iter_as_int64(&it) : -1;
  bson_destroy(&reply);
  mongoc_bulk_operation_destroy(bulk);
  mongoc_collection_destroy(col);
  return {n, ok ? "" : err.message};
}

TEST(MongoTestServer, KeepsNumericTypesAndUniqueKeys) {
  testkit::MongoServer server;
  ASSERT_TRUE(server.ok());
  Client client("mongodb://" + server.address());

  // int32, int64 within and beyond 2^53, whole and fractional doubles come back as sent.
  auto [n, err] = InsertMany(
      client.c, "types",
      {R"({"a":{"$numberInt":"7"},"b":{"$numberLong":"7"},"c":{"$numberLong":"9007199254740993"},)"
       R"("d":{"$numberDouble":"2.0"},"e":{"$numberDouble":"2.5"}})"});
  ASSERT_EQ(n, 1) << err;
  auto docs = server.Find("t", "types");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_NE(docs[0].find(R"("a" : { "$numberInt" : "7" }, "b" : { "$numberLong" : "7" }, )"
                         R"("c" : { "$numberLong" : "9007199254740993" }, )"
                         R"("d" : { "$numberDouble" : "2.0" }, "e" : { "$numberDouble" : "2.5" })"),
            std::string::npos)
      << docs[0];

  // An ordered bulk stops at the first clash of a unique index or of _id; the ones before
  // it stay written and the error names a duplicate.
  ASSERT_TRUE(server.Command(
      "t", R"({"createIndexes":"u","indexes":[{"key":{"k":1},"name":"k_1","unique":true}]})"));
  std::tie(n, err) =
      InsertMany(client.c, "u", {R"({"k":1})", R"({"k":2})", R"({"k":1})", R"({"k":3})"});
  EXPECT_EQ(n, 2);
  EXPECT_NE(err.find("duplicate"), std::string::npos) << err;
  const std::string id = R"({"_id":{"$oid":"65f000000000000000000001"},"k":10})";
  std::tie(n, err) = InsertMany(client.c, "u", {id, id});
  EXPECT_EQ(n, 1);
  EXPECT_NE(err.find("duplicate"), std::string::npos) << err;
  EXPECT_EQ(server.Find("t", "u").size(), 3u);
}

TEST(MongoTestServer, ScramLoginsForConfiguredUsersOnly) {
  testkit::MongoServer server(testkit::MongoServer::Env{{"CONGO_USERS", "alice:s3cret"}});
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* user;
    const char* pass;
    bool ok;
  } cases[] = {{"alice", "s3cret", true}, {"alice", "wrong", false}, {"bob", "s3cret", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + ":" + c.pass);
    for (const char* mech : {"SCRAM-SHA-256", "SCRAM-SHA-1"}) {
      SCOPED_TRACE(mech);
      Client client("mongodb://" + std::string(c.user) + ":" + c.pass + "@" + server.address() +
                    "/?authMechanism=" + mech + "&serverSelectionTimeoutMS=3000");
      bson_t* ping = Json(R"({"ping":1})");
      bson_error_t err;
      bool ok = mongoc_client_command_simple(client.c, "admin", ping, nullptr, nullptr, &err);
      bson_destroy(ping);
      EXPECT_EQ(ok, c.ok) << err.message;
      if (!c.ok) {
        EXPECT_NE(std::string(err.message).find("Authentication failed"), std::string::npos);
      }
    }
  }
}

TEST(MongoTestServer, UnacknowledgedWritesGetNoReply) {
  testkit::MongoServer server;
  ASSERT_TRUE(server.ok());
  Client client("mongodb://" + server.address());
  mongoc_collection_t* col = mongoc_client_get_collection(client.c, "t", "w0");
  bson_t* opts = Json(R"({"writeConcern":{"w":0}})");
  bson_t* doc = Json(R"({"k":1})");
  bson_t* ping = Json(R"({"ping":1})");
  bson_error_t err;
  EXPECT_TRUE(mongoc_collection_insert_one(col, doc, opts, nullptr, &err)) << err.message;
  // A reply to the w:0 write would be read as the answer to the next command.
  bson_t reply;
  EXPECT_TRUE(mongoc_client_command_simple(client.c, "admin", ping, nullptr, &reply, &err))
      << err.message;
  EXPECT_FALSE(bson_has_field(&reply, "n"));
  bson_destroy(&reply);
  bson_destroy(ping);
  bson_destroy(doc);
  bson_destroy(opts);
  mongoc_collection_destroy(col);
}

TEST(MongoTestServer, IdlePoolDoesNotSpin) {
  testkit::MongoServer server(testkit::MongoServer::Env{{"CONGO_TRACE", "1"}});
  ASSERT_TRUE(server.ok());
  mongoc_uri_t* uri = mongoc_uri_new(("mongodb://" + server.address()).c_str());
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  mongoc_client_t* c = mongoc_client_pool_pop(pool);
  bson_t* ping = Json(R"({"ping":1})");
  EXPECT_TRUE(mongoc_client_command_simple(c, "admin", ping, nullptr, nullptr, nullptr));
  // An idle pool's monitor polls every heartbeat (10 s by default) instead of streaming
  // hello replies as fast as they come back.
  std::this_thread::sleep_for(2s);
  mongoc_client_pool_push(pool, c);
  mongoc_client_pool_destroy(pool);
  mongoc_uri_destroy(uri);
  bson_destroy(ping);
  std::string log = server.log();
  const std::regex hello("\\.(hello|isMaster|ismaster)\\b");
  auto hellos =
      std::distance(std::sregex_iterator(log.begin(), log.end(), hello), std::sregex_iterator());
  EXPECT_LT(hellos, 20) << log.substr(0, 2000);
}

}  // namespace
