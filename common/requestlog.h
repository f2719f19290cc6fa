#pragma once

// The request log: one document per routed request, buffered per collection and saved
// in batches by a small pool of save threads (the request only builds the document and
// holds the buffer's lock briefly). Batches the database does not take are kept, within
// a bound, and tried again until it does.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mongodb/mongodb.h"
#include "platform/http/types.h"

namespace re2 {
class RE2;
}

namespace common {

std::string GetIp(const platform::http::Exchange* req);
std::string GetOS(std::string_view useros);
std::string GetBrowse(std::string_view userbrowser);

// Records `r` unless its path matches an exclude pattern; a buffer that reaches `c`
// documents (every document when `c` is 1 or less) goes whole to a save task.
void AddMgoLogs(const mongodb::MongodbSim& mgoLog, const platform::http::Exchange& r,
                const std::string& tableName,
                const std::vector<std::unique_ptr<re2::RE2>>& ExcludeUrl, int64_t c);

// The request-log middleware: runs the handler, then records the request, also when
// the handler faulted (the fault then goes on to the fault catcher). The arguments must
// outlive the server.
platform::http::Layer MgoLogMiddleware(const mongodb::MongodbSim& mgoLog,
                                       const std::string& tableName,
                                       const std::vector<std::unique_ptr<re2::RE2>>& ExcludeUrl,
                                       int64_t c);

// Saves everything still buffered, batches waiting for another try included, and waits
// for the running saves, until `deadline`. Returns whether all of it finished in time.
bool FlushMgoLogs(const mongodb::MongodbSim& mgoLog,
                  std::chrono::steady_clock::time_point deadline);

}  // namespace common
