/*
 * Maps configuration keys to the members of the log and database records. Each function builds its
 * schema on the first call and returns the same instance afterwards.
 */
#include "entity/entity.h"

namespace entity {

using platform::config::Optional;
using platform::config::Schema;

const Schema<Logc>& LogcSchema() {
  // The static initializer runs once, even with concurrent first callers, and the heap object is
  // never deleted, so the reference stays usable during shutdown.
  static const auto* s = [] {
    auto* s = new Schema<Logc>();
    s->Text("Mode", &Logc::Mode)
        .Text("Path", &Logc::Path)
        .TextList("Level", &Logc::Level)
        .Int("KeepDays", &Logc::KeepDays);
    return s;
  }();
  return *s;
}

const Schema<Mongo>& MongoSchema() {
  static const auto* s = [] {
    // One field list serves all four sections below, so a key added here applies to each of them.
    Schema<MongoStruct> set;
    set.Text("address", &MongoStruct::address)
        .Int("size", &MongoStruct::size)
        .Text("dbName", &MongoStruct::dbName)
        .Text("userName", &MongoStruct::userName, Optional())
        .Text("password", &MongoStruct::password, Optional())
        .Text("collection", &MongoStruct::collection, Optional())
        .Text("collectionBack", &MongoStruct::collectionBack, Optional())
        .Int("maxOpenConns", &MongoStruct::maxOpenConns, Optional())
        .Int("maxIdleConns", &MongoStruct::maxIdleConns, Optional());
    auto* s = new Schema<Mongo>();
    s->Section("main", &Mongo::main, set, Optional())
        .Section("mgoLog", &Mongo::mgoLog, set, Optional())
        .Section("ent", &Mongo::ent, set, Optional())
        .Section("bidding", &Mongo::bidding, set, Optional());
    return s;
  }();
  return *s;
}

}  // namespace entity
