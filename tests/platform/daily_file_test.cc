// The daily log file: rotation at the first line of a new day, compression of the rotated
// file when asked, and removal of rotated files past the days to keep.

#include "platform/log/daily_file.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <zlib.h>

#include "tests/fixtures/process.h"

namespace platform::log {
namespace {

namespace fs = std::filesystem;

std::string Gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  if (!f) return "(cannot open)";
  std::string out;
  char buf[4096];
  for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

TEST(DailyFile, RotatesAtANewDayAndCompressesWhenAsked) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    testkit::TempDir dir;
    std::string day = "2026-12-14";
    // A rotated file from long ago, and one of another outlet: only the first goes.
    fs::path old = dir.Write("access.log-2026-01-01", "old\n");
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
    fs::path other = dir.Write("error.log-2026-01-01", "other\n");
    fs::last_write_time(other, fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));

    auto sink = std::make_shared<DailyFileSink>(
        dir.path(), "access.log",
        DailyFileSink::Options{
            .keep_days = 7, .compress = compress, .today = [&day] { return day; }});
    ASSERT_TRUE(sink->Open());
    spdlog::logger logger("t", sink);
    logger.set_pattern("%v");
    logger.info("one");
    logger.info("two");
    day = "2026-12-15";
    logger.info("three");
    logger.flush();
    sink->WaitForCompression();

    EXPECT_EQ(testkit::ReadFile(dir.path() / "access.log"), "three\n");
    fs::path rotated = dir.path() / "access.log-2026-12-14";
    if (compress) {
      EXPECT_FALSE(fs::exists(rotated));
      EXPECT_FALSE(fs::exists(dir.path() / "access.log-2026-12-14.gz.tmp"));
      EXPECT_EQ(Gunzip(dir.path() / "access.log-2026-12-14.gz"), "one\ntwo\n");
    } else {
      EXPECT_EQ(testkit::ReadFile(rotated), "one\ntwo\n");
      EXPECT_FALSE(fs::exists(dir.path() / "access.log-2026-12-14.gz"));
    }
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(other));
  }
}

TEST(DailyFile, GzipOfAMissingFileFailsAndLeavesNothing) {
  testkit::TempDir dir;
  EXPECT_FALSE(GzipFile(dir.path() / "none", dir.path() / "none.gz"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace platform::log
