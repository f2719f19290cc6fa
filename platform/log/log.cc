#include "platform/log/log.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/host_name.h"
#include "platform/json/writer.h"
#include "platform/log/daily_file.h"
#include "platform/log/line_writer.h"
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
  // Published once the writer is in place; it is never replaced afterwards, so a line
  // needs no lock of ours to reach it.
  std::atomic<bool> ready{false};
  std::atomic<int> threshold{0};  // 0 info, 1 error, 2 severe
  std::atomic<bool> plain{false};
  std::unique_ptr<LineWriter> writer;
  size_t output_of[kOutlets] = {};  // each outlet's output of the writer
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

// The local time of one second, kept per thread: the date and time fields change only
// when the second does, so a line reads the time zone rules once a second at most.
struct LocalSecond {
  std::time_t second = -1;
  std::tm tm{};
  char text[40];  // "2006-01-02T15:04:05" of the default layout
  size_t text_len = 0;
  char zone[8];  // "+08:00"
  size_t zone_len = 0;
};

const LocalSecond& LocalTimeOf(std::time_t t) {
  thread_local LocalSecond cache;
  if (cache.second != t) {
    cache.second = t;
    cache.tm = std::tm{};
    localtime_r(&t, &cache.tm);
    cache.text_len = std::strftime(cache.text, sizeof cache.text, "%Y-%m-%dT%H:%M:%S", &cache.tm);
    long off = cache.tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    int n = std::snprintf(cache.zone, sizeof cache.zone, "%c%02ld:%02ld", sign, off / 3600,
                          (off % 3600) / 60);
    cache.zone_len = n > 0 ? std::min(static_cast<size_t>(n), sizeof cache.zone - 1) : 0;
  }
  return cache;
}

// Local time with milliseconds and zone offset, or the configured layout.
void AppendTimestamp(std::string& line) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  const LocalSecond& local = LocalTimeOf(t);
  if (const TimeLayout* layout = S().layout.load(std::memory_order_acquire)) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()) %
                 std::chrono::seconds(1);
    layout->Append(line, local.tm, static_cast<long>(nanos.count()));
    return;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  auto m = static_cast<int>(ms.count());
  line.append(local.text, local.text_len);
  char frac[4] = {'.', static_cast<char>('0' + m / 100), static_cast<char>('0' + m / 10 % 10),
                  static_cast<char>('0' + m % 10)};
  line.append(frac, 4);
  line.append(local.zone, local.zone_len);
}

// As "%.1fms" prints it (to_chars with a precision rounds as printf does).
void AppendDuration(std::string& line, std::chrono::microseconds d) {
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf - 2, static_cast<double>(d.count()) / 1000.0,
                         std::chars_format::fixed, 1);
  line.append(buf, r.ptr);
  line.append("ms", 2);
}

void Write(Outlet outlet, std::string_view content, const Fields& f) {
  State& s = S();
  if (s.closed.load(std::memory_order_relaxed)) return;
  int need = outlet == kAccess || outlet == kStat ? 0 : outlet == kSevere ? 2 : 1;
  if (need < s.threshold.load(std::memory_order_relaxed)) return;
  LineWriter* writer = s.ready.load(std::memory_order_acquire) ? s.writer.get() : nullptr;
  // Each thread formats into its own buffer, kept from line to line.
  thread_local std::string line;
  line.clear();
  line.reserve(content.size() + 96);
  if (s.plain.load(std::memory_order_relaxed)) {
    AppendTimestamp(line);
    line += '\t';
    line += kLevelNames[outlet];
    if (f.duration) {
      line += '\t';
      AppendDuration(line, *f.duration);
    }
    line += '\t';
    line += content;
    if (!f.trace.empty()) (line += "\ttrace=") += f.trace;
    if (!f.span.empty()) (line += "\tspan=") += f.span;
  } else {
    line += "{\"@timestamp\":\"";
    AppendTimestamp(line);
    line += "\",\"level\":\"";
    line += kLevelNames[outlet];
    line += '"';
    if (f.duration) {
      // The duration's text needs no escaping.
      line += ",\"duration\":\"";
      AppendDuration(line, *f.duration);
      line += '"';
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
  if (writer) {
    writer->Add(s.output_of[outlet], line);
  } else {
    // Not set up yet: console defaults, written directly.
    std::FILE* out = (outlet == kAccess || outlet == kStat) ? stdout : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
  }
}

// The console: each batch of lines written and flushed through stdio, which the rest of
// the process writes its standard output and standard error through as well.
LineWriter::Output Console(std::FILE* f) {
  return [f](std::string_view lines) {
    std::fwrite(lines.data(), 1, lines.size(), f);
    std::fflush(f);
  };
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
      dir = dir / conf.ServiceName / HostName();
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Err("mkdir " + dir.string() + ": " + ec.message());
  }
  // In console mode the outlets share the two streams, so their lines stay in one order.
  std::vector<LineWriter::Output> outputs;
  size_t output_of[kOutlets];
  if (conf.Mode == "console") {
    outputs = {Console(stdout), Console(stderr)};
    for (int i = 0; i < kOutlets; ++i) output_of[i] = i == kAccess || i == kStat ? 0 : 1;
  } else {
    for (int i = 0; i < kOutlets; ++i) {
      auto file = std::make_shared<DailyFileSink>(
          dir, kFileNames[i],
          DailyFileSink::Options{.keep_days = conf.KeepDays, .compress = conf.Compress});
      if (auto st = file->Open(); !st) return st;
      outputs.push_back([file](std::string_view lines) { file->Append(lines); });
      output_of[i] = static_cast<size_t>(i);
    }
  }
  // As many lines may wait as the writer took before: past that, callers wait for the disk.
  s.writer = std::make_unique<LineWriter>(std::move(outputs), 8192);
  std::copy(std::begin(output_of), std::end(output_of), std::begin(s.output_of));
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
  // Everything handed over is written; the writer stays in place for lines racing with
  // the close, which it drops.
  if (s.writer) {
    s.writer->Flush();
    s.writer->Stop();
  }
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
