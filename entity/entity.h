/*
 * Plain records for log settings and MongoDB connections, with accessors for the schemas that tie
 * configuration keys to their members.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/config/schema.h"

namespace entity {

// The logs file.
struct Logc {
  std::string Mode;
  std::string Path;
  std::vector<std::string> Level;
  int64_t KeepDays = 0;
};

// One MongoDB connection set of the db file.
struct MongoStruct {
  std::string address;
  int64_t size = 0;
  std::string dbName;
  // MongoSchema marks the keys from here down Optional; the three above are not.
  std::string userName;
  std::string password;
  std::string collection;
  std::string collectionBack;
  int64_t maxOpenConns = 0;
  int64_t maxIdleConns = 0;
};

struct Mongo {
  MongoStruct main;
  MongoStruct mgoLog;
  MongoStruct ent;
  MongoStruct bidding;
};

const platform::config::Schema<Logc>& LogcSchema();
const platform::config::Schema<Mongo>& MongoSchema();

}  // namespace entity
