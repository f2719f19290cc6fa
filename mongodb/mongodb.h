#pragma once

// One MongoDB client for one database, with a bounded number of concurrent bulk saves.
// SaveBulk blocks its caller (libmongoc is blocking): call it from threads of its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace mongodb {

// The database refuses documents larger than this (MongoDB's BSON document limit).
inline constexpr size_t kMaxDocumentBytes = 16 * 1024 * 1024;

// Documents encoded once as BSON (by a BsonWriter), each with an ObjectId `_id` of its own
// given before the first attempt: a batch sent again after a lost reply finds the
// documents that were written as duplicates of their `_id` instead of storing them twice.
class Batch {
 public:
  // One encoded document.
  void AppendEncoded(std::string_view bson);
  // A document counted; written into Buffer() first, or not kept at all when there is no
  // database to send it to.
  void AppendCounted() { ++count_; }
  // Where a document is written in place (a BsonWriter on it), before AppendCounted.
  std::string& Buffer() { return data_; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Memory held by the documents (what a buffer of batches is bounded by).
  size_t bytes() const { return data_.capacity(); }
  void Compact() { data_.shrink_to_fit(); }
  // The encoded documents, in order.
  std::vector<std::string_view> Documents() const;

 private:
  std::string data_;  // the documents back to back; each starts with its own length
  size_t count_ = 0;
};

// What became of the documents of one SaveBulk.
struct SaveOutcome {
  struct Refusal {
    size_t index;  // in the batch
    int code;
    std::string message;
  };
  int64_t inserted = 0;
  // Already stored by an earlier attempt (their `_id` is there).
  int64_t duplicates = 0;
  // Documents the database refused for good; they are not sent again.
  std::vector<Refusal> refused;
  // Documents whose fate is unknown (the database was not reached, its reply was lost,
  // or the save faulted): to be sent again. Empty when every document is accounted for.
  Batch again;
  platform::Error error;  // the client's error or the fault, when there was one
  // The whole write was refused for a reason that trying again does not change by itself
  // (the login or the authorisation was refused). SaveBulk leaves such an error for its
  // caller to log: it comes back on every try.
  bool lasting = false;
};

class MongodbSim {
 public:
  std::string MongodbAddr;
  int64_t Size = 0;
  std::string DbName;
  std::string UserName;
  std::string Password;
  std::string ReplSet;

  // Configures the client and connects it; failure writes "mgo init error: ..." and
  // leaves the record without a client (later saves then fail and report it). The
  // driver's own lines go to the service log from the first call on (see DriverLog).
  void InitPool();
  bool initialised() const { return shared_ != nullptr; }
  // The connection string InitPool hands the driver: MongodbAddr's hosts, as written, are
  // its seed list (several members of a replica set: the driver finds the set and follows
  // its primary), with the pool's timeouts and size. The account and ReplSet are set on
  // it apart.
  std::string Uri() const;
  bool connected() const;

  // A save slot: Open waits while all Size slots are taken; Close gives one back.
  void Open();
  void Close();

  // One unordered bulk insert of `batch` into collection `c`, under a save slot: the
  // database goes on past a document it refuses, so one bad document costs only itself.
  // A document larger than the database's limit is refused without being sent. `again`
  // marks a batch sent before: a duplicate `_id` then means "already stored".
  // A failed write logs "mgo savebulk error: ..." and, when the database said how many
  // it took, "mgo savebulk size: ..." on the standard log, unless the refusal is lasting
  // (then the caller logs it). A fault on the way (no client,
  // or an exception) is reported there once, with its description, and leaves every
  // document to be sent again.
  SaveOutcome SaveBulk(const std::string& c, const Batch& batch, bool again);

 private:
  // What the copies of a record share: the client pool and the save slots.
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// libmongoc's own lines (`level` is its mongoc_log_level_t), as its log handler: to the
// service log at the matching level (error and warning lines as errors, critical ones as
// severe, messages and info as info; debug and trace lines nowhere), as "domain: message".
// The same line repeated (a login refused on every try) is written at most once a minute,
// with how many times it came meanwhile; `now` is the time of the line. InitPool installs
// it for the process.
void DriverLog(int level, std::string_view domain, std::string_view message,
               std::chrono::steady_clock::time_point now);

}  // namespace mongodb
