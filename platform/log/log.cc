#include "platform/log/log.h"

#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/json/writer.h"
#include "platform/log/daily_file.h"
#include "platform/log/time_layout.h"

namespace platform::log {
namespace {

namespace fs = std::filesystem;

enum Outlet { kAccess, kError, kSevere, kSlow, kStat, kOutlets };
constexpr const char* kFileNames[kOutlets] = {"access.log", "error.log", "severe.log", "slow.log",
                                              "stat.log"};
constexpr const char* kLevelNames[kOutlets] = {"info", "error", "severe", "slow", "stat"};

struct State {
  std::mutex mu;  // serialises set-up and close
  bool set_up = false;
  // Published once the outlets are in place; they are never replaced afterwards, so a
  // line needs no lock to reach them.
  std::atomic<bool> ready{false};
  std::atomic<int> threshold{0};  // 0 info, 1 error, 2 severe
  std::atomic<bool> plain{false};
  std::shared_ptr<spdlog::logger> outlets[kOutlets];
  std::atomic<bool> closed{false};
  // The timestamp layout (null: the default one). A later set-up may publish another;
  // each one stays alive, since a line may still be formatting with it.
  std::atomic<const TimeLayout*> layout{nullptr};
  std::vector<std::unique_ptr<TimeLayout>> layouts;
};

State& S() {
  static State* s = new State();  // lives to the end of the process; loggers outlive main
  return *s;
}

std::string Timestamp() {
  auto now = std::chrono::system_clock::now();
  if (const TimeLayout* layout = S().layout.load(std::memory_order_acquire)) {
    return layout->Format(now);
  }
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[48];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  std::snprintf(buf + n, sizeof buf - n, ".%03d%c%02ld:%02ld", static_cast<int>(ms.count()), sign,
                off / 3600, (off % 3600) / 60);
  return buf;
}

std::string FormatDuration(std::chrono::microseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fms", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

void Write(Outlet outlet, std::string_view content, const Fields& f) {
  State& s = S();
  if (s.closed.load(std::memory_order_relaxed)) return;
  int need = outlet == kAccess || outlet == kStat ? 0 : outlet == kSevere ? 2 : 1;
  if (need < s.threshold.load(std::memory_order_relaxed)) return;
  spdlog::logger* logger =
      s.ready.load(std::memory_order_acquire) ? s.outlets[outlet].get() : nullptr;
  std::string line;
  line.reserve(content.size() + 96);
  if (s.plain.load(std::memory_order_relaxed)) {
    line += Timestamp();
    line += '\t';
    line += kLevelNames[outlet];
    if (f.duration) (line += '\t') += FormatDuration(*f.duration);
    line += '\t';
    line += content;
    if (!f.trace.empty()) (line += "\ttrace=") += f.trace;
    if (!f.span.empty()) (line += "\tspan=") += f.span;
  } else {
    line += "{\"@timestamp\":\"";
    line += Timestamp();
    line += "\",\"level\":\"";
    line += kLevelNames[outlet];
    line += '"';
    if (f.duration) {
      line += ",\"duration\":";
      json::AppendString(line, FormatDuration(*f.duration));
    }
    line += ",\"content\":";
    json::AppendString(line, content);
    if (!f.trace.empty()) {
      line += ",\"trace\":";
      json::AppendString(line, f.trace);
    }
    if (!f.span.empty()) {
      line += ",\"span\":";
      json::AppendString(line, f.span);
    }
    line += '}';
  }
  if (logger) {
    logger->info(line);
  } else {
    // Not set up yet: console defaults, written directly.
    std::FILE* out = (outlet == kAccess || outlet == kStat) ? stdout : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
  }
}

std::shared_ptr<spdlog::logger> MakeLogger(const std::string& name, spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::async_logger>(name, std::move(sink), spdlog::thread_pool(),
                                                       spdlog::async_overflow_policy::block);
  logger->set_pattern("%v");
  logger->flush_on(spdlog::level::info);
  return logger;
}

}  // namespace

Status Setup(const config::LogConf& conf) {
  State& s = S();
  std::lock_guard lk(s.mu);
  // An unreadable layout fails the set-up before anything is opened; an empty format
  // keeps the one in use.
  std::unique_ptr<TimeLayout> layout;
  if (!conf.TimeFormat.empty()) {
    auto parsed = TimeLayout::Parse(conf.TimeFormat);
    if (!parsed) return parsed.error();
    layout = std::make_unique<TimeLayout>(std::move(*parsed));
  }
  auto publish = [&s](std::unique_ptr<TimeLayout> l) {
    s.layout.store(l.get(), std::memory_order_release);
    s.layouts.push_back(std::move(l));
  };
  if (s.set_up) {
    s.plain = conf.Encoding == "plain";
    if (layout) publish(std::move(layout));
    return {};
  }
  fs::path dir;
  if (conf.Mode == "volume") {
    if (conf.ServiceName.empty()) return Err("log service name must be set");
  }
  if (conf.Mode != "console") {
    if (conf.Path.empty()) return Err("log path must be set");
    dir = conf.Path;
    if (conf.Mode == "volume") {
      char host[256] = {};
      gethostname(host, sizeof host - 1);
      dir = dir / conf.ServiceName / host;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Err("mkdir " + dir.string() + ": " + ec.message());
  }
  static std::once_flag pool_once;
  std::call_once(pool_once, [] { spdlog::init_thread_pool(8192, 1); });
  std::shared_ptr<spdlog::logger> outlets[kOutlets];
  for (int i = 0; i < kOutlets; ++i) {
    spdlog::sink_ptr sink;
    if (conf.Mode == "console") {
      if (i == kAccess || i == kStat) {
        sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
      } else {
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
      }
    } else {
      auto file = std::make_shared<DailyFileSink>(
          dir, kFileNames[i],
          DailyFileSink::Options{.keep_days = conf.KeepDays, .compress = conf.Compress});
      if (auto st = file->Open(); !st) return st;
      sink = file;
    }
    outlets[i] = MakeLogger(kLevelNames[i], sink);
  }
  for (int i = 0; i < kOutlets; ++i) s.outlets[i] = outlets[i];
  s.threshold = conf.Level == "error" ? 1 : conf.Level == "severe" ? 2 : 0;
  s.plain = conf.Encoding == "plain";
  if (layout) publish(std::move(layout));
  s.set_up = true;
  s.ready.store(true, std::memory_order_release);
  return {};
}

void Info(std::string_view c, const Fields& f) { Write(kAccess, c, f); }
bool InfoEnabled() {
  State& s = S();
  return !s.closed.load(std::memory_order_relaxed) &&
         s.threshold.load(std::memory_order_relaxed) == 0;
}
void Error(std::string_view c, const Fields& f) { Write(kError, c, f); }
void Severe(std::string_view c, const Fields& f) { Write(kSevere, c, f); }
void Slow(std::string_view c, const Fields& f) { Write(kSlow, c, f); }
void Stat(std::string_view c, const Fields& f) { Write(kStat, c, f); }

void Close() {
  State& s = S();
  std::lock_guard lk(s.mu);
  if (s.closed.exchange(true)) return;
  for (auto& o : s.outlets) {
    if (o) o->flush();
  }
  // Flush requests are queued behind every line; dropping the pool drains them. The
  // outlets stay in place for lines racing with the close, which are dropped.
  spdlog::shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
}

void StdLog(std::string_view text) {
  static std::mutex mu;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix;
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace platform::log
