/*
 * Saves batches of ready-encoded BSON documents with unordered bulk inserts and works out whether
 * each was written, was a duplicate, was refused or has to go again. InitPool has to run first,
 * since Open and Close use the state it makes. SaveBulk sets oversized documents aside, takes a
 * slot and hands the rest to Insert, which borrows a pooled client and reads the server's reply.
 * Documents whose fate is unknown are returned in `again`; on a resend their `_id` shows which
 * were already written. Driver messages go to the service log, with repeats held back.
 */
#include "mongodb/mongodb.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/held_back.h"
#include "platform/log/log.h"

namespace mongodb {

// The pool and the slot count that guards it. `mu` covers `taken`, which Open keeps from passing
// `slots`; `pool` stays null when InitPool fails, and connected() tests for that.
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

// The parts of a bulk write's reply that say what became of each document.
struct BulkReply {
  struct WriteError {
    size_t index;  // in the bulk
    int code;
    bool id_key;     // a duplicate of `_id`
    bool key_known;  // the server named the clashing index
    std::string message;
  };
  bool has_inserted = false;
  int64_t inserted = 0;
  std::vector<WriteError> write_errors;
};

// The server's code for a duplicate key.
constexpr int kDuplicateKey = 11000;
// The server's codes for a command it does not authorise and for a refused login.
constexpr int kUnauthorized = 13;
constexpr int kAuthenticationFailed = 18;

// A refusal of the whole write that trying again does not change by itself.
bool Lasting(const bson_error_t& err) {
  // Codes mean something only within their domain, so the domain is tested first. Server refusals
  // carry MONGOC_ERROR_SERVER because InitPool selects error API version 2.
  if (err.domain == MONGOC_ERROR_CLIENT) return err.code == MONGOC_ERROR_CLIENT_AUTHENTICATE;
  return err.domain == MONGOC_ERROR_SERVER &&
         (err.code == kUnauthorized || err.code == kAuthenticationFailed);
}
// The server's code for a document larger than its limit.
constexpr int kObjectTooLarge = 10334;

// A reply without `nInserted` leaves has_inserted false, which lets Insert tell "none written"
// from "not told".
BulkReply ReadReply(const bson_t* reply) {
  BulkReply r;
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply, "nInserted")) {
    r.has_inserted = true;
    r.inserted = bson_iter_as_int64(&it);
  }
  bson_iter_t errs, e;
  if (!bson_iter_init_find(&errs, reply, "writeErrors") || !BSON_ITER_HOLDS_ARRAY(&errs) ||
      !bson_iter_recurse(&errs, &e)) {
    return r;
  }
  while (bson_iter_next(&e)) {
    bson_iter_t f;
    if (!BSON_ITER_HOLDS_DOCUMENT(&e) || !bson_iter_recurse(&e, &f)) continue;
    BulkReply::WriteError we{0, 0, false, false, {}};
    while (bson_iter_next(&f)) {
      std::string_view key = bson_iter_key(&f);
      if (key == "index") {
        we.index = static_cast<size_t>(bson_iter_as_int64(&f));
      } else if (key == "code") {
        we.code = static_cast<int>(bson_iter_as_int64(&f));
      } else if (key == "errmsg" && BSON_ITER_HOLDS_UTF8(&f)) {
        we.message = bson_iter_utf8(&f, nullptr);
      } else if (key == "keyPattern" && BSON_ITER_HOLDS_DOCUMENT(&f)) {
        bson_iter_t k;
        we.key_known = true;
        int fields = 0;
        bool id = false;
        if (bson_iter_recurse(&f, &k)) {
          while (bson_iter_next(&k)) {
            ++fields;
            id = std::string_view(bson_iter_key(&k)) == "_id";
          }
        }
        // Only an index on `_id` alone counts: a key pattern of `_id` plus another field gives
        // fields == 2, and its clash is not proof that this same document was stored before.
        we.id_key = fields == 1 && id;
      }
    }
    r.write_errors.push_back(std::move(we));
  }
  return r;
}

// What one save holds, given back however it ends.
struct Handles {
  explicit Handles(mongoc_client_pool_t* p) : pool(p), client(mongoc_client_pool_pop(p)) {}
  // The bulk and the collection were made from the client, so they go first; once pushed back, the
  // client may be popped by another thread at once.
  ~Handles() {
    bson_destroy(&reply);
    if (bulk) mongoc_bulk_operation_destroy(bulk);
    if (coll) mongoc_collection_destroy(coll);
    mongoc_client_pool_push(pool, client);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  mongoc_client_pool_t* pool;
  mongoc_client_t* client;
  mongoc_collection_t* coll = nullptr;
  mongoc_bulk_operation_t* bulk = nullptr;
  bson_t reply = BSON_INITIALIZER;
};

// One unordered bulk insert of the documents `sent` names, and what became of each.
SaveOutcome Insert(mongoc_client_pool_t* pool, const std::string& db, const std::string& c,
                   const std::vector<std::string_view>& docs, const std::vector<size_t>& sent,
                   bool again) {
  SaveOutcome out;
  Handles h(pool);
  h.coll = mongoc_client_get_collection(h.client, db.c_str(), c.c_str());
  bson_t opts = BSON_INITIALIZER;
  // Unordered, so the server goes on past a refused document and one bad entry does not hold up
  // those behind it.
  BSON_APPEND_BOOL(&opts, "ordered", false);
  h.bulk = mongoc_collection_create_bulk_operation_with_opts(h.coll, &opts);
  bson_destroy(&opts);
  // The database checks each document; a document it refuses is reported on its own.
  bson_t insert_opts = BSON_INITIALIZER;
  BSON_APPEND_BOOL(&insert_opts, "validate", false);
  for (size_t i : sent) {
    bson_t doc;
    // A view of the batch's bytes, not a copy, so `doc` needs no bson_destroy.
    bson_init_static(&doc, reinterpret_cast<const uint8_t*>(docs[i].data()), docs[i].size());
    mongoc_bulk_operation_insert_with_opts(h.bulk, &doc, &insert_opts, nullptr);
  }
  bson_destroy(&insert_opts);
  bson_error_t err;
  if (mongoc_bulk_operation_execute(h.bulk, &h.reply, &err) != 0) {
    BulkReply r = ReadReply(&h.reply);
    // Success without a count is taken to mean that the whole bulk was written.
    out.inserted = r.has_inserted ? r.inserted : static_cast<int64_t>(sent.size());
    return out;
  }
  BulkReply r = ReadReply(&h.reply);
  out.error = platform::DbError(static_cast<int>(err.code), err.message);
  out.lasting = Lasting(err);
  // A lasting refusal is not logged here; the caller still gets it through `error` and `lasting`.
  if (!out.lasting) {
    platform::log::StdLog(std::string("mgo savebulk error: ") + err.message);
    if (r.has_inserted) platform::log::StdLog("mgo savebulk size: " + std::to_string(r.inserted));
  }
  std::vector<bool> settled(sent.size(), false);
  for (const auto& we : r.write_errors) {
    if (we.index >= sent.size() || settled[we.index]) continue;
    settled[we.index] = true;
    // Without a key pattern the clashing index is unknown. On a resend the clash is taken for the
    // document's own earlier copy; on a first send it counts as a refusal.
    bool duplicate = we.code == kDuplicateKey && (we.key_known ? we.id_key : again);
    if (duplicate) {
      ++out.duplicates;
    } else {
      // The server's index counts within the bulk, the outcome's within the batch. With document 1
      // of 0..2 set aside as too large, `sent` is {0, 2}, so index 1 means document 2.
      out.refused.push_back({sent[we.index], we.code, we.message});
    }
  }
  // With 5 sent, 3 inserted and 2 errors, all 5 are settled. With 2 inserted and 1 error only 3
  // are, so the 4 without an error go again. The max keeps a negative count from turning into a
  // huge size_t.
  size_t accounted = r.write_errors.size() + static_cast<size_t>(std::max<int64_t>(r.inserted, 0));
  if (accounted >= sent.size()) {
    out.inserted = r.inserted;
  } else {
    // Not every document is accounted for: which of them were written is unknown, so they
    // all go again and the written ones come back as duplicates of their `_id`.
    for (size_t j = 0; j < sent.size(); ++j) {
      if (!settled[j]) out.again.AppendEncoded(docs[sent[j]]);
    }
  }
  return out;
}

}  // namespace

// Documents are joined without separators, as each begins with its own length. The caller must
// pass exactly one whole document, or Documents() loses its place.
void Batch::AppendEncoded(std::string_view bson) {
  data_.append(bson);
  ++count_;
}

// The views point into the batch's own bytes, so they hold only while the batch lives and is not
// appended to.
std::vector<std::string_view> Batch::Documents() const {
  std::vector<std::string_view> out;
  out.reserve(count_);
  size_t at = 0;
  while (at + 4 <= data_.size()) {
    uint32_t len;
    std::memcpy(&len, data_.data() + at, 4);
    len = BSON_UINT32_FROM_LE(len);
    // The length includes its own 4 bytes and the terminator, so 5 is the least possible. The test
    // also ensures that `at` moves forward: a length of 0 would loop for ever.
    if (len < 5 || at + len > data_.size()) break;
    out.emplace_back(data_.data() + at, len);
    at += len;
  }
  return out;
}

// The account is left out here; InitPool sets it through the driver's setters, so the name and
// password need no percent-escaping.
std::string MongodbSim::Uri() const {
  return "mongodb://" + MongodbAddr + "/?connectTimeoutMS=3000&maxIdleTimeMS=7200000" +
         "&serverSelectionTimeoutMS=3000&socketTimeoutMS=30000&maxPoolSize=" +
         std::to_string(Size < 1 ? 1 : Size);
}

void DriverLog(int level, std::string_view domain, std::string_view message,
               std::chrono::steady_clock::time_point now) {
  using Write = void (*)(std::string_view, const platform::log::Fields&);
  Write write = nullptr;
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_WARNING:
      write = platform::log::Error;
      break;
    case MONGOC_LOG_LEVEL_CRITICAL:
      write = platform::log::Severe;
      break;
    case MONGOC_LOG_LEVEL_MESSAGE:
    case MONGOC_LOG_LEVEL_INFO:
      write = platform::log::Info;
      break;
    default:  // debug and trace: no level of the service log is that fine
      return;
  }
  constexpr auto kEvery = std::chrono::minutes(1);
  std::string line = std::string(domain) + ": " + std::string(message);
  // The line seen last and its repeats. Another line first has the repeats held back
  // of the previous one written, so that no count is lost.
  static std::mutex mu;
  static std::string last;
  static Write last_write = nullptr;
  static platform::HeldBack repeats(kEvery);
  std::string previous;
  Write previous_write = nullptr;
  std::optional<int64_t> n;
  {
    // The lock covers only the bookkeeping. Both lines are written after it is released, so a slow
    // log does not hold up other driver threads here.
    std::lock_guard lk(mu);
    if (line != last) {
      if (repeats.pending() > 0) {
        previous = last + platform::SinceLastReport(repeats.pending());
        // The held-back line keeps its own level, which may differ from that of the new line.
        previous_write = last_write;
      }
      last = line;
      last_write = write;
      repeats = platform::HeldBack(kEvery);
    }
    repeats.Count();
    n = repeats.Due(now);
  }
  if (previous_write) previous_write(previous, {});
  if (!n) return;
  if (*n > 1) line += platform::SinceLastReport(*n);
  write(line, {});
}

void MongodbSim::InitPool() {
  static std::once_flag once;
  // The driver's start-up and its log handler are process-wide, so further InitPool calls only
  // make a new pool.
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(
        [](mongoc_log_level_t level, const char* domain, const char* message, void*) {
          DriverLog(level, domain ? domain : "", message ? message : "",
                    std::chrono::steady_clock::now());
        },
        nullptr);
  });
  shared_ = std::make_shared<Shared>();
  // The same lower bound as maxPoolSize in Uri, so a save that Open lets through finds a client to
  // pop.
  shared_->slots = Size < 1 ? 1 : Size;

  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(Uri().c_str(), &err);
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
  // The pool keeps its own copy of the URI, so this one is freed whether or not the pool was made.
  mongoc_uri_destroy(uri);
  if (!pool) {
    platform::log::StdLog(std::string("mgo init error: ") + err.message);
    return;
  }
  // This has to come before the first client is popped from the pool.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  shared_->pool = pool;
}

bool MongodbSim::connected() const { return shared_ && shared_->pool; }

// Blocks without a time limit until a slot is free; each call needs one Close.
void MongodbSim::Open() {
  std::unique_lock lk(shared_->mu);
  shared_->cv.wait(lk, [this] { return shared_->taken < shared_->slots; });
  ++shared_->taken;
}

void MongodbSim::Close() {
  std::lock_guard lk(shared_->mu);
  --shared_->taken;
  // One slot came free and the waiters all want the same thing, so waking one is enough.
  shared_->cv.notify_one();
}

SaveOutcome MongodbSim::SaveBulk(const std::string& c, const Batch& batch, bool again) {
  SaveOutcome out;
  std::vector<std::string_view> docs = batch.Documents();
  std::vector<size_t> sent;  // the batch index of each insert of the bulk
  sent.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    if (docs[i].size() > kMaxDocumentBytes) {
      out.refused.push_back({i, kObjectTooLarge,
                             "document of " + std::to_string(docs[i].size()) +
                                 " bytes is larger than the database's limit of " +
                                 std::to_string(kMaxDocumentBytes)});
    } else {
      sent.push_back(i);
    }
  }
  // An empty batch, or one with only oversized documents, ends here without needing a connection.
  if (sent.empty()) return out;
  // The catcher: a fault ends this save, not the thread that runs it.
  std::string fault = "no MongoDB client: the pool was never connected";
  if (connected()) {
    Open();
    // Gives the slot back on return and on a throw alike. Insert's handles are gone by then, so
    // the client is back in the pool before the next save is let in.
    struct Release {
      MongodbSim* m;
      ~Release() { m->Close(); }
    } release{this};
    try {
      SaveOutcome r = Insert(shared_->pool, DbName, c, docs, sent, again);
      r.refused.insert(r.refused.begin(), out.refused.begin(), out.refused.end());
      return r;
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown fault";
    }
  }
  platform::log::StdLog(fault);
  out.error = platform::Err(fault);
  // Whatever was not refused up front goes again, even if the fault came after the write; the
  // resend then meets those documents as duplicates.
  for (size_t i : sent) out.again.AppendEncoded(docs[i]);
  return out;
}

}  // namespace mongodb
