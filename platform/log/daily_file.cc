/*
 * Writes log lines straight to a file descriptor and moves the file aside when the date changes.
 * Both Append and spdlog's sink_it_ take mu_, compare today's date with day_, rotate if they
 * differ, and then write through fd_. Open must come first, since it sets both fields. Rotation
 * may start a thread that gzips the old file, and it also removes rotated files past their age.
 */
#include "platform/log/daily_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace platform::log {

namespace fs = std::filesystem;

std::string LocalDate() {
  // The date changes only when the second does: the time zone rules are read once a
  // second at most.
  thread_local std::time_t second = -1;
  // Each thread has its own cached date, so no lock is needed.
  thread_local char date[16];
  std::time_t t = std::time(nullptr);
  if (t != second) {
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    second = t;
  }
  return date;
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
  // The read error must be fetched before fclose ends the stream.
  ok = !std::ferror(in) && ok;
  std::fclose(in);
  // gzclose stands first so that it runs even after a failed write. It also writes out what zlib
  // still holds, so its result counts as much as gzwrite's.
  ok = gzclose(out) == Z_OK && ok;
  std::error_code ec;
  if (ok) fs::rename(tmp, to, ec);
  if (!ok || ec) {
    fs::remove(tmp, ec);
    return Err("gzip " + from.string() + ": write failed");
  }
  // The source goes last, once the finished archive has its final name.
  fs::remove(from, ec);
  return {};
}

DailyFileSink::DailyFileSink(fs::path dir, std::string name, Options options)
    : dir_(std::move(dir)), name_(std::move(name)), options_(std::move(options)) {
  if (!options_.today) options_.today = LocalDate;
}

namespace {

// As fopen(path, "a") opens it.
int OpenForAppend(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

}  // namespace

DailyFileSink::~DailyFileSink() {
  // A std::thread destroyed while still joinable terminates the process.
  WaitForCompression();
  if (fd_ >= 0) ::close(fd_);
}

Status DailyFileSink::Open() {
  fd_ = OpenForAppend(dir_ / name_);
  if (fd_ < 0) return Err("open " + (dir_ / name_).string() + ": " + std::strerror(errno));
  day_ = options_.today();
  return {};
}

void DailyFileSink::WaitForCompression() {
  if (compressor_.joinable()) compressor_.join();
}

void DailyFileSink::Append(std::string_view lines) {
  std::lock_guard lk(mu_);
  RotateIfNewDay();
  iovec piece{const_cast<char*>(lines.data()), lines.size()};
  WriteAll(&piece, 1);
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  // spdlog holds the base sink's own mutex here, but Append does not take that one; mu_ keeps fd_
  // from changing under either writer.
  std::lock_guard lk(mu_);
  RotateIfNewDay();
  char newline = '\n';
  iovec pieces[2] = {{const_cast<char*>(msg.payload.data()), msg.payload.size()}, {&newline, 1}};
  WriteAll(pieces, 2);
}

// Nothing is buffered: every line is in the file once written.
void DailyFileSink::flush_() {}

void DailyFileSink::RotateIfNewDay() {
  std::string today = options_.today();
  if (today != day_) Rotate(today);
}

void DailyFileSink::WriteAll(const iovec* pieces, int n) {
  // After a failed open, lines are dropped until a later rotation opens the file again.
  if (fd_ < 0) return;
  iovec left[2];
  n = std::min(n, 2);
  std::copy(pieces, pieces + n, left);
  iovec* p = left;
  while (n > 0) {
    ssize_t w = ::writev(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // a failing disk loses lines; the log never fails the service
    }
    auto done = static_cast<size_t>(w);
    // Pieces written in full are skipped and a partly written one is advanced: with pieces of 5
    // and 1 bytes, a write of 3 leaves 2 and 1. An empty piece passes too, so an empty batch ends
    // the loop.
    while (n > 0 && done >= p->iov_len) {
      done -= p->iov_len;
      ++p;
      --n;
    }
    if (n > 0) {
      p->iov_base = static_cast<char*>(p->iov_base) + done;
      p->iov_len -= done;
    }
  }
}

void DailyFileSink::Rotate(const std::string& today) {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  // day_ still holds the day the lines belong to, so the name is built before day_ is changed.
  fs::path rotated = dir_ / (name_ + "-" + day_);
  fs::rename(dir_ / name_, rotated, ec);
  fd_ = OpenForAppend(dir_ / name_);
  day_ = today;
  if (options_.compress && !ec) {
    // A day's file can be large: it is compressed beside the writing, which goes on.
    WaitForCompression();
    // The path is captured by value because the thread outlives this call. It uses no member of
    // the sink, so it needs no mu_.
    compressor_ = std::thread([rotated] {
      fs::path gz = rotated;
      gz += ".gz";
      if (auto st = GzipFile(rotated, gz); !st)
        std::fprintf(stderr, "log: %s\n", st.error().message.c_str());
    });
  }
  if (options_.keep_days <= 0) return;
  // Age is counted from the last write, not from the date in the name; keep_days of 7 means 168
  // hours.
  auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24 * options_.keep_days);
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    std::string n = e.path().filename().string();
    // Searching backwards from position 0 makes this a prefix test. The file being written lacks
    // the "-" and is passed over, while .gz files match.
    if (n.rfind(name_ + "-", 0) == 0 && e.last_write_time(ec) < cutoff) fs::remove(e.path(), ec);
  }
}

}  // namespace platform::log
