#include "platform/log/daily_file.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace platform::log {

namespace fs = std::filesystem;

std::string LocalDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

Status GzipFile(const fs::path& from, const fs::path& to) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (!in) return Err("open " + from.string() + ": " + std::strerror(errno));
  fs::path tmp = to;
  tmp += ".tmp";
  gzFile out = gzopen(tmp.c_str(), "wb");
  if (!out) {
    std::fclose(in);
    return Err("open " + tmp.string() + ": " + std::strerror(errno));
  }
  char buf[1 << 16];
  bool ok = true;
  for (size_t n; ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0;) {
    ok = gzwrite(out, buf, static_cast<unsigned>(n)) == static_cast<int>(n);
  }
  ok = !std::ferror(in) && ok;
  std::fclose(in);
  ok = gzclose(out) == Z_OK && ok;
  std::error_code ec;
  if (ok) fs::rename(tmp, to, ec);
  if (!ok || ec) {
    fs::remove(tmp, ec);
    return Err("gzip " + from.string() + ": write failed");
  }
  fs::remove(from, ec);
  return {};
}

DailyFileSink::DailyFileSink(fs::path dir, std::string name, Options options)
    : dir_(std::move(dir)), name_(std::move(name)), options_(std::move(options)) {
  if (!options_.today) options_.today = LocalDate;
}

DailyFileSink::~DailyFileSink() {
  WaitForCompression();
  if (file_) std::fclose(file_);
}

Status DailyFileSink::Open() {
  file_ = std::fopen((dir_ / name_).c_str(), "a");
  if (!file_) return Err("open " + (dir_ / name_).string() + ": " + std::strerror(errno));
  day_ = options_.today();
  return {};
}

void DailyFileSink::WaitForCompression() {
  if (compressor_.joinable()) compressor_.join();
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::string today = options_.today();
  if (today != day_) Rotate(today);
  if (!file_) return;
  std::fwrite(msg.payload.data(), 1, msg.payload.size(), file_);
  std::fputc('\n', file_);
}

void DailyFileSink::flush_() {
  if (file_) std::fflush(file_);
}

void DailyFileSink::Rotate(const std::string& today) {
  if (file_) std::fclose(file_);
  std::error_code ec;
  fs::path rotated = dir_ / (name_ + "-" + day_);
  fs::rename(dir_ / name_, rotated, ec);
  file_ = std::fopen((dir_ / name_).c_str(), "a");
  day_ = today;
  if (options_.compress && !ec) {
    // A day's file can be large: it is compressed beside the writing, which goes on.
    WaitForCompression();
    compressor_ = std::thread([rotated] {
      fs::path gz = rotated;
      gz += ".gz";
      if (auto st = GzipFile(rotated, gz); !st)
        std::fprintf(stderr, "log: %s\n", st.error().message.c_str());
    });
  }
  if (options_.keep_days <= 0) return;
  auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24 * options_.keep_days);
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    std::string n = e.path().filename().string();
    if (n.rfind(name_ + "-", 0) == 0 && e.last_write_time(ec) < cutoff) fs::remove(e.path(), ec);
  }
}

}  // namespace platform::log
