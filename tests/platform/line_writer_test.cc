// The service log's writing thread: lines from many threads all written, each thread's in
// its order, lines in a row for one output written with one call, the order across outputs
// kept, callers held back only while the queue is full, and nothing taken after a stop.
// Also the daily file's batch write, which rotates like the line-at-a-time one.

#include "platform/log/line_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/daily_file.h"
#include "tests/fixtures/process.h"

namespace platform::log {
namespace {

using namespace std::chrono_literals;

// What the outputs were given: one entry per call.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<size_t, std::string>> calls;

  LineWriter::Output To(size_t output) {
    return [this, output](std::string_view lines) {
      std::lock_guard lk(mu);
      calls.emplace_back(output, std::string(lines));
    };
  }
  std::vector<std::pair<size_t, std::string>> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(LineWriter, EveryLineFromEveryThreadOnceAndInItsThreadsOrder) {
  Recorder rec;
  LineWriter writer({rec.To(0), rec.To(1)}, 64);
  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kLines; ++i) {
        writer.Add(static_cast<size_t>(t % 2), std::to_string(t) + " " + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  writer.Flush();
  auto calls = rec.Calls();
  std::map<int, int> next;  // per thread, the line expected next
  size_t lines = 0;
  for (const auto& [output, text] : calls) {
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    for (const std::string& line : Lines(text)) {
      int t = std::stoi(line.substr(0, line.find(' ')));
      int i = std::stoi(line.substr(line.find(' ') + 1));
      EXPECT_EQ(output, static_cast<size_t>(t % 2)) << line;
      EXPECT_EQ(i, next[t]++) << "thread " << t;
      ++lines;
    }
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
  // Calls can take several lines each; how many depends on the timing, so only the bound
  // is checked.
  EXPECT_LE(calls.size(), lines);
}

TEST(LineWriter, LinesInARowGoInOneCallAndTheOrderAcrossOutputsIsKept) {
  Recorder rec;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  // The first call waits, so that what follows queues up behind it.
  LineWriter writer({[&](std::string_view lines) {
                       if (first.exchange(false)) {
                         entered.set_value();
                         released.wait();
                       }
                       rec.To(0)(lines);
                     },
                     rec.To(1)},
                    64);
  writer.Add(0, "first");
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  for (const char* line : {"a1", "a2"}) writer.Add(0, line);
  writer.Add(1, "b1");
  writer.Add(0, "a3");
  release.set_value();
  writer.Flush();
  std::vector<std::pair<size_t, std::string>> want = {
      {0, "first\n"}, {0, "a1\na2\n"}, {1, "b1\n"}, {0, "a3\n"}};
  EXPECT_EQ(rec.Calls(), want);
}

TEST(LineWriter, CallersWaitOnlyWhileTheQueueIsFull) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  std::atomic<int> written{0};
  LineWriter writer({[&](std::string_view lines) {
                      if (first.exchange(false)) entered.set_value();
                      released.wait();
                      written += static_cast<int>(Lines(std::string(lines)).size());
                    }},
                    2);
  writer.Add(0, "taken by the thread, which then waits");
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  writer.Add(0, "queued 1");
  writer.Add(0, "queued 2");
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    writer.Add(0, "waits for room");
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned) << "handed over past a full queue";
  release.set_value();
  caller.join();
  EXPECT_TRUE(returned);
  writer.Flush();
  EXPECT_EQ(written, 4);
}

TEST(LineWriter, StopWritesWhatWaitsAndDropsWhatComesAfter) {
  Recorder rec;
  auto writer = std::make_unique<LineWriter>(std::vector<LineWriter::Output>{rec.To(0)}, 16);
  for (int i = 0; i < 10; ++i) writer->Add(0, "line " + std::to_string(i));
  writer->Stop();
  writer->Add(0, "after the stop");
  writer->Flush();  // returns at once: nothing more will be written
  size_t lines = 0;
  for (const auto& [output, text] : rec.Calls()) lines += Lines(text).size();
  EXPECT_EQ(lines, 10u);
}

TEST(DailyFileBatch, ABatchIsWrittenWholeAndRotatesAtANewDay) {
  testkit::TempDir dir;
  std::string day = "2026-12-14";
  DailyFileSink sink(dir.path(), "access.log",
                     DailyFileSink::Options{.today = [&day] { return day; }});
  ASSERT_TRUE(sink.Open());
  sink.Append("one\ntwo\n");
  sink.Append("three\n");
  day = "2026-12-15";
  sink.Append("four\nfive\n");
  EXPECT_EQ(testkit::ReadFile(dir.path() / "access.log-2026-12-14"), "one\ntwo\nthree\n");
  EXPECT_EQ(testkit::ReadFile(dir.path() / "access.log"), "four\nfive\n");
}

}  // namespace
}  // namespace platform::log
