#pragma once

// One log file rotated daily: `dir/name` is written; at the first line of a new day it is
// renamed to `name-YYYY-MM-DD` (and, with compression, gzipped to `name-YYYY-MM-DD.gz` on a
// thread of its own) and a fresh file opened. Rotated files older than keep_days go.
// Lines go straight to the file with write(2), nothing buffered on the way: Append writes a
// batch of lines with one call.

#include <spdlog/sinks/base_sink.h>
#include <sys/uio.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/result.h"

namespace platform::log {

class DailyFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Options {
    int64_t keep_days = 0;  // 0 or less: rotated files are kept
    bool compress = false;
    // The local date as YYYY-MM-DD; tests move it on.
    std::function<std::string()> today;
  };
  DailyFileSink(std::filesystem::path dir, std::string name, Options options);
  ~DailyFileSink() override;

  Status Open();
  // Writes whole lines (each ending in '\n'), rotating first when the day has changed.
  void Append(std::string_view lines);
  // Waits for a compression under way (tests, and the end of the process).
  void WaitForCompression();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void Rotate(const std::string& today);
  void RotateIfNewDay();
  // Writes every byte of the pieces, going on after a partial write.
  void WriteAll(const struct iovec* pieces, int n);

  std::filesystem::path dir_;
  std::string name_;
  Options options_;
  std::mutex mu_;  // Append against spdlog's own calls
  int fd_ = -1;
  std::string day_;
  std::thread compressor_;
};

// The local date of now, as YYYY-MM-DD.
std::string LocalDate();

// Gzips `from` into `to` (written beside it under a temporary name first) and removes
// `from`; on failure `from` stays.
Status GzipFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform::log
