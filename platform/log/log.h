#pragma once

// The service log: levelled JSON lines (or plain ones) to the console or to five daily
// rotated files, written by a background thread so a slow disk does not stall callers.
// Also the standard log: stderr lines prefixed with the local date and time.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/config/settings.h"

namespace platform::log {

// Per-line extras: the request's trace identifiers and a duration.
struct Fields {
  std::string trace;
  std::string span;
  std::optional<std::chrono::microseconds> duration;
};

// The first call sets the outputs, level, keep-days, encoding and time format up for the
// process; a later call changes only the encoding (JSON unless "plain") and, when one is
// given, the time format. Until the first, lines go to the console as JSON.
Status Setup(const config::LogConf& conf);

void Info(std::string_view content, const Fields& f = {});
// Whether info lines are written at all, so callers can skip composing them.
bool InfoEnabled();
void Error(std::string_view content, const Fields& f = {});
void Severe(std::string_view content, const Fields& f = {});
void Slow(std::string_view content, const Fields& f = {});
void Stat(std::string_view content, const Fields& f = {});

// Flushes and closes the outputs; later lines are dropped.
void Close();

// One line on stderr: "YYYY/MM/DD hh:mm:ss " then the text.
void StdLog(std::string_view text);

// A logger bound to one request's trace identifiers.
class Logger {
 public:
  Logger() = default;
  Logger(std::string trace, std::string span) : trace_(std::move(trace)), span_(std::move(span)) {}
  void Info(std::string_view c) const { log::Info(c, Extras()); }
  void Error(std::string_view c) const { log::Error(c, Extras()); }
  void Slow(std::string_view c, std::chrono::microseconds d) const {
    auto f = Extras();
    f.duration = d;
    log::Slow(c, f);
  }
  void Info(std::string_view c, std::chrono::microseconds d) const {
    auto f = Extras();
    f.duration = d;
    log::Info(c, f);
  }
  const std::string& trace() const { return trace_; }
  const std::string& span() const { return span_; }

 private:
  Fields Extras() const { return Fields{trace_, span_, std::nullopt}; }
  std::string trace_;
  std::string span_;
};

}  // namespace platform::log
