#include "common/requestlog.h"

#include <re2/re2.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include "mongodb/bson_writer.h"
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

namespace {

// The client address of GetIp, as a view into the record.
std::string_view ClientAddress(const RequestRecord& req) {
  for (std::string_view v : {req.x_forwarded_for, req.http_client_ip, req.remote_addr}) {
    if (v != "unknown" && !Blank(v)) return v;
  }
  // The peer address without its port (an IPv6 address without its brackets).
  std::string_view peer = req.peer;
  size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string_view host = peer.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

mongodb::MongodbSim OpenMgoLog(const entity::MongoStruct& set) {
  mongodb::MongodbSim m;
  if (set.address.empty()) return m;
  platform::log::Info("--初始化 mongodb log--");
  m.MongodbAddr = set.address;
  m.Size = set.size;
  m.DbName = set.dbName;
  m.UserName = set.userName;
  m.Password = set.password;
  m.InitPool();
  return m;
}

platform::Result<std::vector<std::unique_ptr<re2::RE2>>> CompileExcludeUrl(
    const std::vector<std::string>& patterns) {
  std::vector<std::unique_ptr<re2::RE2>> out;
  for (const auto& pattern : patterns) {
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(pattern, opts);
    if (!re->ok()) return platform::Err("error: exclude route " + pattern + ": " + re->error());
    out.push_back(std::move(re));
  }
  return out;
}

std::string GetIp(const RequestRecord* req) {
  return req ? std::string(ClientAddress(*req)) : std::string();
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
    : keep_docs_(mgoLog.connected()) {
  saver_ = std::make_unique<mongodb::BulkSaver>(
      mgoLog, mongodb::BulkSaver::Options{
                  .max_bytes = kHeldBytes,
                  .threads = static_cast<int>(std::clamp<int64_t>(mgoLog.Size, 1, kMaxSaveThreads)),
                  .metrics = metrics});
}

Recorder::~Recorder() = default;

void Recorder::AddMgoLogs(const RequestRecord& r, const std::string& tableName,
                          const std::vector<std::unique_ptr<re2::RE2>>& ExcludeUrl, int64_t c) {
  // The patterns see the path as text: a byte that is not UTF-8 (a decoded %FF) reads as
  // U+FFFD, which "." matches like any other character.
  std::string repaired;
  std::string_view path = r.path;
  if (!ExcludeUrl.empty() && !platform::json::IsUtf8(path)) {
    repaired = platform::json::RepairUtf8(path);
    path = repaired;
  }
  for (const auto& re : ExcludeUrl) {
    if (RE2::PartialMatch(path, *re)) return;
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
  // Clients send the same few user agents over and over: their labels are kept per thread.
  thread_local std::string labelled_agent = "\x01";  // matches no header value
  thread_local std::string os, browse;
  if (agent != labelled_agent) {
    os = GetOS(agent);
    browse = GetBrowse(agent);
    labelled_agent.assign(agent);
  }

  std::string describe =
      keep_docs_ ? Describe(r.unread_body, std::max<uint64_t>(r.unread_size, r.unread_body.size()))
                 : std::string();
  unsigned char oid[12];
  if (keep_docs_) mongodb::NewObjectId(oid);
  mongodb::Batch full;
  {
    std::lock_guard lk(saveLogsLock);
    auto& list = arr[tableName];
    if (keep_docs_) {
      // Written once, straight into the collection's batch.
      mongodb::BsonWriter doc(list.Buffer());
      doc.Oid("_id", oid);
      doc.Int64("date", static_cast<int64_t>(now));
      doc.Text("ip", ClientAddress(r));
      doc.Text("refer", r.referer);
      doc.Int32("year", tm.tm_year + 1900);
      doc.Int32("month", tm.tm_mon + 1);
      doc.Int32("day", tm.tm_mday);
      doc.Int32("hour", tm.tm_hour);
      doc.Int32("minutes", tm.tm_min);
      doc.Text("mdescribe", describe);
      doc.Text("client", agent);
      doc.Text("os", os);
      doc.Text("browse", browse);
      doc.Text("method", r.method);
      doc.Text("url", r.target);
      doc.Text("userid", r.user_id);
      doc.End();
    }
    // Without a client no document is kept: only the count, for the drop's line.
    list.AppendCounted();
    if (static_cast<int64_t>(list.size()) >= c) full = std::exchange(list, {});
  }
  if (!full.empty()) saver_->Submit(tableName, std::move(full));
}

bool Recorder::Flush(Clock::time_point deadline) {
  std::vector<std::pair<std::string, mongodb::Batch>> rest;
  {
    std::lock_guard lk(saveLogsLock);
    for (auto& [table, list] : arr) {
      if (!list.empty()) rest.emplace_back(table, std::exchange(list, {}));
    }
  }
  for (auto& [table, batch] : rest) saver_->Submit(table, std::move(batch));
  return saver_->Flush(deadline);
}

}  // namespace common
