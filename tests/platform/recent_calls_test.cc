// The record of recent calls behind the debug pages: written from several threads, read
// back newest first and bounded.

#include "platform/profiling/recent_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using platform::profiling::RecentCalls;

// The line without its "YYYY-MM-DD hh:mm:ss " stamp.
std::string Text(const std::string& line) { return line.substr(20); }

TEST(RecentCalls, NewestFirstAcrossThreadsAndBounded) {
  RecentCalls recent;
  recent.RecordRequest("first");
  std::thread([&] { recent.RecordRequest("second"); }).join();
  recent.RecordRequest("third");
  auto lines = recent.Requests();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Text(lines[0]), "third");
  EXPECT_EQ(Text(lines[1]), "second");
  EXPECT_EQ(Text(lines[2]), "first");
  EXPECT_TRUE(recent.Events().empty());

  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&recent, t] {
      for (int i = 0; i < 300; ++i) recent.RecordEvent(std::to_string(t));
    });
  }
  for (auto& w : writers) w.join();
  recent.RecordEvent("last");
  auto events = recent.Events();
  ASSERT_EQ(events.size(), RecentCalls::kKeep);
  EXPECT_EQ(Text(events[0]), "last");
}

}  // namespace
