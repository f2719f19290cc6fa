#pragma once

// The request log: one document per routed request, buffered per collection and saved
// in batches by a small pool of save threads (the request only builds the document and
// holds the buffer's lock briefly). Batches the database does not take are kept, within
// a bound, and tried again until it does.
//
// Its parts: the pool from the db file's mgoLog set and the exclude patterns of the routes
// file (made here, at start-up); the recorder, which writes the documents; the middleware
// that hands it each request (common/requestlog_layer.h); and the store, MongodbSim with
// its save threads (mongodb/).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "entity/entity.h"
#include "mongodb/mongodb.h"
#include "platform/base/result.h"

namespace re2 {
class RE2;
}

namespace platform::metrics {
class Registry;
}

namespace mongodb {
class BulkSaver;
}

namespace common {

// What the request log reads of one request; views valid while the recorder runs.
// Header values are the first value sent, empty when the header is missing.
struct RequestRecord {
  std::string_view path;    // the decoded URL path, which the exclude patterns see
  std::string_view target;  // as received on the request line
  std::string_view method;
  std::string_view peer;         // "host:port" of the connection
  std::string_view unread_body;  // what no handler read of the body, as far as it was held
  uint64_t unread_size = 0;      // the unread body's whole size, held or not
  std::string_view user_agent;
  std::string_view referer;
  std::string_view user_id;
  // The headers the client address is taken from, in the order they are tried.
  std::string_view x_forwarded_for;
  std::string_view http_client_ip;
  std::string_view remote_addr;
};

// The request-log pool of the db file's mgoLog set: opened ("--初始化 mongodb log--" on the
// log first) when the set names an address, else left unopened, which drops every batch.
mongodb::MongodbSim OpenMgoLog(const entity::MongoStruct& set);

// The routes file's exclude patterns, compiled in order; the first that does not compile
// is the error, "error: exclude route <pattern>: <why>".
platform::Result<std::vector<std::unique_ptr<re2::RE2>>> CompileExcludeUrl(
    const std::vector<std::string>& patterns);

std::string GetIp(const RequestRecord* req);
std::string GetOS(std::string_view useros);
std::string GetBrowse(std::string_view userbrowser);

// The recorder: the buffer `arr` of documents per collection under `saveLogsLock`, and
// the save threads that write full buffers through the request-log pool. One is built at
// start-up and lives as long as the process.
class Recorder {
 public:
  // Saves through `mgoLog` (which must outlive the recorder) on as many threads as its
  // pool has connections, at most 16. Without a client a full buffer still starts its
  // save, which drops it; without an opened pool it is dropped at once; either way it is
  // counted, and logged at most once a minute. Drops and refusals are counted in
  // `metrics` when given.
  Recorder(const mongodb::MongodbSim& mgoLog, platform::metrics::Registry* metrics);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Records `r` unless its path matches an exclude pattern (searched in the path as text,
  // each byte that is not UTF-8 read as U+FFFD); a buffer that reaches `c`
  // documents (every document when `c` is 1 or less) goes whole to a save thread.
  void AddMgoLogs(const RequestRecord& r, const std::string& tableName,
                  const std::vector<std::unique_ptr<re2::RE2>>& ExcludeUrl, int64_t c);

  // Saves everything still buffered, batches waiting for another try included, and waits
  // for the running saves, until `deadline`. Returns whether all of it finished in time.
  bool Flush(std::chrono::steady_clock::time_point deadline);

 private:
  // Documents are encoded only when there is a client to save them with.
  const bool keep_docs_;
  std::unique_ptr<mongodb::BulkSaver> saver_;
  std::mutex saveLogsLock;
  std::map<std::string, mongodb::Batch> arr;
};

}  // namespace common
