/*
 * Keeps the newest lines in sharded deques and merges them when a page reads. Add locks just the
 * shard its thread's id picks, and Copy locks the shards one after another, so a page is not a
 * snapshot of one instant.
 */
#include "platform/profiling/recent_calls.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <thread>

namespace platform::profiling {

void RecentCalls::Ring::Add(std::string line) {
  Stamp now = std::chrono::system_clock::now();
  Shard& s = shards_[std::hash<std::thread::id>{}(std::this_thread::get_id()) % kShards];
  std::lock_guard lk(s.mu);
  s.lines.emplace_back(now, std::move(line));
  // Each shard keeps kKeep lines by itself, as one thread may have written all the newest: 16
  // shards hold up to 3200, of which Copy returns 200.
  if (s.lines.size() > kKeep) s.lines.pop_front();
}

std::vector<std::string> RecentCalls::Ring::Copy() const {
  std::vector<std::pair<Stamp, std::string>> all;
  for (const Shard& s : shards_) {
    std::lock_guard lk(s.mu);
    all.insert(all.end(), s.lines.begin(), s.lines.end());
  }
  // Newest first; the kKeep newest of all the shards.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (all.size() > kKeep) all.resize(kKeep);
  std::vector<std::string> out;
  out.reserve(all.size());
  for (const auto& [stamp, line] : all) {
    std::time_t t = std::chrono::system_clock::to_time_t(stamp);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &tm);
    out.push_back(text + line);
  }
  return out;
}

}  // namespace platform::profiling
