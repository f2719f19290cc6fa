#include "mongodb/mongodb.h"

#include <execinfo.h>
#include <mongoc/mongoc.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/log/log.h"

namespace mongodb {

struct MongodbSim::Shared {
  ~Shared() {
    if (pool) mongoc_client_pool_destroy(pool);
  }
  mongoc_client_pool_t* pool = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  int64_t taken = 0;
  int64_t slots = 1;
};

namespace {

void AppendAny(bson_t* doc, const std::string& key, const common::Any& v) {
  using T = common::Any::Type;
  const char* k = key.c_str();
  int len = static_cast<int>(key.size());
  switch (v.type) {
    case T::kInt32:
    case T::kInt16:
    case T::kInt8:
      bson_append_int32(doc, k, len, static_cast<int32_t>(v.i));
      break;
    case T::kInt:
    case T::kInt64:
    case T::kDuration:
      bson_append_int64(doc, k, len, v.i);
      break;
    case T::kFloat32:
    case T::kFloat64:
      bson_append_double(doc, k, len, v.f);
      break;
    case T::kBool:
      bson_append_bool(doc, k, len, v.b);
      break;
    case T::kAbsent:
      bson_append_null(doc, k, len);
      break;
    default:
      bson_append_utf8(doc, k, len, v.s.data(), static_cast<int>(v.s.size()));
  }
}

// Reports a fault with the stack at the catcher, one "%v,%v" line per level written by
// a short task of its own (the lines may come in any order).
void Catch(const std::string& what) {
  platform::log::StdLog(what);
  void* frames[32];
  int n = backtrace(frames, 32);
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    std::string name = names ? names[i] : "?";
    std::string where = name.substr(0, name.find('('));
    std::string offset = name.find('(') == std::string::npos ? "" : name.substr(name.find('('));
    std::thread([where, offset] {
      std::fprintf(stderr, "%s,%s\n", where.c_str(), offset.c_str());
    }).detach();
  }
  std::free(names);
}

}  // namespace

void MongodbSim::InitPool() {
  static std::once_flag once;
  std::call_once(once, [] { mongoc_init(); });
  shared_ = std::make_shared<Shared>();
  shared_->slots = Size < 1 ? 1 : Size;

  std::string uri_text = "mongodb://" + MongodbAddr +
                         "/?connectTimeoutMS=3000&maxIdleTimeMS=7200000" +
                         "&serverSelectionTimeoutMS=3000&socketTimeoutMS=30000&maxPoolSize=" +
                         std::to_string(shared_->slots);
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &err);
  if (!uri) {
    platform::log::StdLog(std::string("mgo init error: ") + err.message);
    return;
  }
  if (!UserName.empty() && !Password.empty()) {
    mongoc_uri_set_username(uri, UserName.c_str());
    mongoc_uri_set_password(uri, Password.c_str());
  }
  if (!ReplSet.empty()) {
    mongoc_uri_set_option_as_utf8(uri, MONGOC_URI_REPLICASET, ReplSet.c_str());
    mongoc_uri_set_option_as_bool(uri, MONGOC_URI_DIRECTCONNECTION, false);
  }
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &err);
  mongoc_uri_destroy(uri);
  if (!pool) {
    platform::log::StdLog(std::string("mgo init error: ") + err.message);
    return;
  }
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  shared_->pool = pool;
}

bool MongodbSim::connected() const { return shared_ && shared_->pool; }

void MongodbSim::Open() {
  std::unique_lock lk(shared_->mu);
  shared_->cv.wait(lk, [this] { return shared_->taken < shared_->slots; });
  ++shared_->taken;
}

void MongodbSim::Close() {
  std::lock_guard lk(shared_->mu);
  --shared_->taken;
  shared_->cv.notify_one();
}

bool MongodbSim::SaveBulk(const std::string& c, const std::vector<Document>& docs) {
  if (!shared_) {
    Catch("runtime error: save on a MongoDB record that was never initialised");
    return false;
  }
  Open();
  struct Release {
    MongodbSim* m;
    ~Release() { m->Close(); }
  } release{this};
  try {
    if (!shared_->pool)
      throw std::runtime_error(
          "runtime error: invalid memory address or nil pointer dereference (no MongoDB client)");
    mongoc_client_t* client = mongoc_client_pool_pop(shared_->pool);
    mongoc_collection_t* coll = mongoc_client_get_collection(client, DbName.c_str(), c.c_str());
    bson_t opts = BSON_INITIALIZER;
    BSON_APPEND_BOOL(&opts, "ordered", true);
    mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(coll, &opts);
    bson_destroy(&opts);
    for (const auto& d : docs) {
      bson_t* doc = bson_new();
      for (const auto& [k, v] : d) AppendAny(doc, k, v);
      mongoc_bulk_operation_insert_with_opts(bulk, doc, nullptr, nullptr);
      bson_destroy(doc);
    }
    bson_t reply;
    bson_error_t err;
    bool ok = mongoc_bulk_operation_execute(bulk, &reply, &err) != 0;
    bool result = true;
    if (!ok) {
      std::string msg = err.message;
      result = msg.find("duplicate") != std::string::npos;
      platform::log::StdLog("mgo savebulk error: " + msg);
      bson_iter_t it;
      if (!bson_empty(&reply) && bson_iter_init_find(&it, &reply, "nInserted")) {
        platform::log::StdLog("mgo savebulk size: " + std::to_string(bson_iter_as_int64(&it)));
      }
    }
    bson_destroy(&reply);
    mongoc_bulk_operation_destroy(bulk);
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(shared_->pool, client);
    return result;
  } catch (const std::exception& e) {
    Catch(e.what());
  } catch (...) {
    Catch("unknown fault");
  }
  return false;
}

}  // namespace mongodb
