#pragma once

// One MongoDB client for one database, with a bounded number of concurrent bulk saves.
// SaveBulk blocks its caller (libmongoc is blocking): call it from threads of its own.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/conv.h"

namespace mongodb {

// A document: text keys and any values, written with the client's default rules
// (a 64-bit integer as int64, a 32-bit one as int32, text as string).
using Document = std::vector<std::pair<std::string, common::Any>>;

class MongodbSim {
 public:
  std::string MongodbAddr;
  int64_t Size = 0;
  std::string DbName;
  std::string UserName;
  std::string Password;
  std::string ReplSet;

  // Configures the client and connects it; failure writes "mgo init error: ..." and
  // leaves the record without a client (later saves then fail and report it).
  void InitPool();
  bool initialised() const { return shared_ != nullptr; }
  bool connected() const;

  // A save slot: Open waits while all Size slots are taken; Close gives one back.
  void Open();
  void Close();

  // One ordered bulk insert of `docs` into collection `c`: true when all were written
  // or the failure is a duplicate key.
  bool SaveBulk(const std::string& c, const std::vector<Document>& docs);

 private:
  // What the copies of a record share: the client pool and the save slots.
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace mongodb
