#include "common/requestlog.h"

#include <re2/re2.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace common {
namespace {

using Clock = std::chrono::steady_clock;
// Batches waiting for a save thread; past this they are dropped (and counted) so that
// a dead database cannot grow memory without bound.
constexpr size_t kMaxPendingBatches = 1024;
constexpr int64_t kMaxSaveThreads = 16;

// Threads that run save tasks; SaveBulk blocks, so it never runs on an io thread.
class Saver {
 public:
  explicit Saver(int64_t threads) {
    for (int64_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  }
  bool Submit(std::function<void()> task) {
    std::lock_guard lk(mu_);
    if (queue_.size() >= kMaxPendingBatches) return false;
    queue_.push_back(std::move(task));
    cv_.notify_one();
    return true;
  }
  bool WaitIdle(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    return idle_.wait_until(lk, deadline, [this] { return queue_.empty() && running_ == 0; });
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
      }
      task();
      std::lock_guard lk(mu_);
      --running_;
      idle_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_, idle_;
  std::deque<std::function<void()>> queue_;
  int running_ = 0;
  std::vector<std::thread> threads_;  // live as long as the process
};

Saver& SaverFor(const mongodb::MongodbSim& m) {
  static Saver* saver = new Saver(std::clamp<int64_t>(m.Size, 1, kMaxSaveThreads));
  return *saver;
}

std::mutex saveLogsLock;
std::map<std::string, std::vector<mongodb::Document>>& arr() {
  static auto* a = new std::map<std::string, std::vector<mongodb::Document>>();
  return *a;
}

// Hands a full batch to a save task. Called with saveLogsLock held; only queues.
void StartSave(const mongodb::MongodbSim& mgoLog, const std::string& tableName,
               std::vector<mongodb::Document> batch) {
  size_t n = batch.size();
  if (!mgoLog.initialised()) {
    platform::metrics::CountDroppedLogBatch(tableName, n);
    platform::log::Error("request log: no MongoDB pool, dropped a batch of " + std::to_string(n) +
                         " documents for " + tableName);
    return;
  }
  auto task = [mgoLog, tableName, batch = std::move(batch)]() mutable {
    platform::log::StdLog("save..visit..log " + std::to_string(batch.size()));
    mongodb::MongodbSim m = mgoLog;
    m.SaveBulk(tableName, batch);
  };
  if (!SaverFor(mgoLog).Submit(std::move(task))) {
    platform::metrics::CountDroppedLogBatch(tableName, n);
    platform::log::Error("request log: save queue full, dropped a batch of " + std::to_string(n) +
                         " documents for " + tableName);
  }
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

std::string GetIp(const platform::http::Exchange* req) {
  if (!req) return "";
  for (const char* name : {"x-forwarded-for", "http_client_ip", "Remote_addr"}) {
    std::string_view v = req->req[name];
    if (v != "unknown" && !Blank(v)) return std::string(v);
  }
  // The peer address without its port (an IPv6 address without its brackets).
  const std::string& peer = req->peer;
  size_t colon = peer.rfind(':');
  if (colon == std::string::npos) return "";
  std::string host = peer.substr(0, colon);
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

void AddMgoLogs(const mongodb::MongodbSim& mgoLog, const platform::http::Exchange& r,
                const std::string& tableName,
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
  std::string_view agent = r.req["user-agent"];
  const std::string& body = r.req.body();
  std::string_view rest;
  if (r.body_consumed < body.size()) rest = std::string_view(body).substr(r.body_consumed);

  using A = common::Any;
  using platform::json::RepairUtf8;
  mongodb::Document doc;
  doc.reserve(15);
  auto add = [&doc](const char* key, A value) { doc.emplace_back(key, std::move(value)); };
  add("date", A::Int(static_cast<int64_t>(now), A::Type::kInt64));
  add("ip", A::Text(RepairUtf8(GetIp(&r))));
  add("refer", A::Text(RepairUtf8(r.req["Referer"])));
  add("year", A::Int(tm.tm_year + 1900, A::Type::kInt32));
  add("month", A::Int(tm.tm_mon + 1, A::Type::kInt32));
  add("day", A::Int(tm.tm_mday, A::Type::kInt32));
  add("hour", A::Int(tm.tm_hour, A::Type::kInt32));
  add("minutes", A::Int(tm.tm_min, A::Type::kInt32));
  add("mdescribe", A::Text(RepairUtf8(rest)));
  add("client", A::Text(RepairUtf8(agent)));
  add("os", A::Text(GetOS(agent)));
  add("browse", A::Text(GetBrowse(agent)));
  add("method", A::Text(std::string(r.req.method_string())));
  add("url", A::Text(RepairUtf8(r.req.target())));
  add("userid", A::Text(RepairUtf8(r.req["userId"])));

  std::lock_guard lk(saveLogsLock);
  auto& list = arr()[tableName];
  list.push_back(std::move(doc));
  if (static_cast<int64_t>(list.size()) >= c) StartSave(mgoLog, tableName, std::exchange(list, {}));
}

platform::http::Layer MgoLogMiddleware(const mongodb::MongodbSim& mgoLog,
                                       const std::string& tableName,
                                       const std::vector<std::unique_ptr<re2::RE2>>& ExcludeUrl,
                                       int64_t c) {
  return
      [&mgoLog, &tableName, &ExcludeUrl, c](
          platform::http::ExchangePtr ex,
          const platform::http::Handler& next) -> boost::asio::awaitable<platform::http::Response> {
        std::exception_ptr fault;
        platform::http::Response res;
        try {
          res = co_await next(ex);
        } catch (...) {
          fault = std::current_exception();
        }
        AddMgoLogs(mgoLog, *ex, tableName, ExcludeUrl, c);
        if (fault) std::rethrow_exception(fault);
        co_return res;
      };
}

bool FlushMgoLogs(const mongodb::MongodbSim& mgoLog, Clock::time_point deadline) {
  {
    std::lock_guard lk(saveLogsLock);
    for (auto& [table, list] : arr()) {
      if (!list.empty()) StartSave(mgoLog, table, std::exchange(list, {}));
    }
  }
  if (!mgoLog.initialised()) return true;
  return SaverFor(mgoLog).WaitIdle(deadline);
}

}  // namespace common
