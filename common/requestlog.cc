#include "common/requestlog.h"

#include <re2/re2.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include "mongodb/saver.h"
#include "platform/http/limits.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace common {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kMaxSaveThreads = 16;
// What batches waiting for the database may hold, about 600,000 documents of the usual
// size (a document takes 300 to 500 bytes as BSON).
constexpr size_t kHeldBytes = 256u << 20;
// The unread body kept in "mdescribe" is cut to this size: a body of many megabytes
// would otherwise make a document the database refuses, and hold memory meanwhile. The
// connection holds no more than this of a body that no one reads.
constexpr size_t kMaxDescribe = platform::http::kMaxRecordedBody;

// Cuts `rest` (the held part of an unread body of `size` bytes in all) to kMaxDescribe
// bytes of valid UTF-8, without splitting a character, and says so at the end.
std::string Describe(std::string_view rest, uint64_t size) {
  auto cut_at = [](std::string_view s, size_t n) {
    while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
  };
  if (size <= kMaxDescribe && rest.size() == size) return platform::json::RepairUtf8(rest);
  std::string text =
      platform::json::RepairUtf8(rest.substr(0, cut_at(rest, std::min(rest.size(), kMaxDescribe))));
  // Repairing may have grown it (a bad byte becomes three).
  if (text.size() > kMaxDescribe) text.resize(cut_at(text, kMaxDescribe));
  return text + "...[cut: " + std::to_string(size) + " bytes in all]";
}

bool Blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

struct Label {
  const char* contains;
  const char* label;
};

std::string FirstLabel(std::string_view text, const Label* table, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (text.find(table[i].contains) != std::string_view::npos) return table[i].label;
  }
  return "其他";
}

}  // namespace

std::string GetIp(const RequestRecord* req) {
  if (!req) return "";
  for (std::string_view v : {req->x_forwarded_for, req->http_client_ip, req->remote_addr}) {
    if (v != "unknown" && !Blank(v)) return std::string(v);
  }
  // The peer address without its port (an IPv6 address without its brackets).
  std::string_view peer = req->peer;
  size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string host(peer.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

std::string GetOS(std::string_view useros) {
  static constexpr Label kTable[] = {
      {"NT 6.0", "Windows Vista/Server 2008"},
      {"NT 5.2", "Windows Server 2003"},
      {"NT 5.1", "Windows XP"},
      {"NT 5", "Windows 2000"},
      {"Mac", "Mac"},
      {"Unix", "UNIX"},
      {"Linux", "Linux"},
      {"SunOS", "SunOS"},
      {"NT 6.3", "Window8"},
      {"NT 6.1", "Window7"},
      {"NT 10.0", "Window10"},
  };
  return FirstLabel(useros, kTable, std::size(kTable));
}

std::string GetBrowse(std::string_view userbrowser) {
  static constexpr Label kTable[] = {
      {"MSIE", "IE"},       {"Firefox", "Firefox"}, {"Chrome", "Chrome"},
      {"Safari", "Safari"}, {"rv:11.0", "IE11"},
  };
  return FirstLabel(userbrowser, kTable, std::size(kTable));
}

Recorder::Recorder(const mongodb::MongodbSim& mgoLog, platform::metrics::Registry* metrics)
    : metrics_(metrics) {
  if (!mgoLog.initialised()) return;
  saver_ = std::make_unique<mongodb::BulkSaver>(
      mgoLog, mongodb::BulkSaver::Options{
                  .max_bytes = kHeldBytes,
                  .threads = static_cast<int>(std::clamp<int64_t>(mgoLog.Size, 1, kMaxSaveThreads)),
                  .metrics = metrics});
}

Recorder::~Recorder() = default;

void Recorder::StartSave(const std::string& tableName, mongodb::Batch batch) {
  if (saver_) return saver_->Submit(tableName, std::move(batch));
  size_t n = batch.size();
  if (metrics_) metrics_->CountDroppedLogBatch(tableName, n);
  platform::log::Error("request log: no MongoDB pool, dropped a batch of " + std::to_string(n) +
                       " documents for " + tableName);
}

void Recorder::AddMgoLogs(const RequestRecord& r, const std::string& tableName,
                          const std::vector<std::unique_ptr<re2::RE2>>& ExcludeUrl, int64_t c) {
  for (const auto& re : ExcludeUrl) {
    if (RE2::PartialMatch(r.path, *re)) return;
  }
  std::time_t now = std::time(nullptr);
  // The local-time split is done once per second per thread, not per request.
  thread_local std::time_t split_at = -1;
  thread_local std::tm tm{};
  if (now != split_at) {
    localtime_r(&now, &tm);
    split_at = now;
  }
  std::string_view agent = r.user_agent;

  using A = common::Any;
  using platform::json::RepairUtf8;
  mongodb::Document doc;
  doc.reserve(15);
  auto add = [&doc](const char* key, A value) { doc.emplace_back(key, std::move(value)); };
  add("date", A::Int(static_cast<int64_t>(now), A::Type::kInt64));
  add("ip", A::Text(RepairUtf8(GetIp(&r))));
  add("refer", A::Text(RepairUtf8(r.referer)));
  add("year", A::Int(tm.tm_year + 1900, A::Type::kInt32));
  add("month", A::Int(tm.tm_mon + 1, A::Type::kInt32));
  add("day", A::Int(tm.tm_mday, A::Type::kInt32));
  add("hour", A::Int(tm.tm_hour, A::Type::kInt32));
  add("minutes", A::Int(tm.tm_min, A::Type::kInt32));
  add("mdescribe",
      A::Text(Describe(r.unread_body, std::max<uint64_t>(r.unread_size, r.unread_body.size()))));
  add("client", A::Text(RepairUtf8(agent)));
  add("os", A::Text(GetOS(agent)));
  add("browse", A::Text(GetBrowse(agent)));
  add("method", A::Text(std::string(r.method)));
  add("url", A::Text(RepairUtf8(r.target)));
  add("userid", A::Text(RepairUtf8(r.user_id)));

  // Encoded (and given its `_id`) here, outside the lock.
  std::string encoded = mongodb::Batch::Encode(doc);
  mongodb::Batch full;
  {
    std::lock_guard lk(saveLogsLock);
    auto& list = arr[tableName];
    list.AppendEncoded(encoded);
    if (static_cast<int64_t>(list.size()) >= c) full = std::exchange(list, {});
  }
  if (!full.empty()) StartSave(tableName, std::move(full));
}

bool Recorder::Flush(Clock::time_point deadline) {
  std::vector<std::pair<std::string, mongodb::Batch>> rest;
  {
    std::lock_guard lk(saveLogsLock);
    for (auto& [table, list] : arr) {
      if (!list.empty()) rest.emplace_back(table, std::exchange(list, {}));
    }
  }
  for (auto& [table, batch] : rest) StartSave(table, std::move(batch));
  return !saver_ || saver_->Flush(deadline);
}

}  // namespace common
