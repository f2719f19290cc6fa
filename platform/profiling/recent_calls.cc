#include "platform/profiling/recent_calls.h"

#include <chrono>
#include <ctime>
#include <deque>
#include <mutex>

namespace platform::profiling {
namespace {

constexpr size_t kKeep = 200;

// Lines are stamped when added and formatted only when a page reads them, so recording
// costs a backend call almost nothing.
struct Ring {
  std::mutex mu;
  std::deque<std::pair<std::time_t, std::string>> lines;
  void Add(std::string line) {
    std::time_t t = std::time(nullptr);
    std::lock_guard lk(mu);
    lines.emplace_back(t, std::move(line));
    if (lines.size() > kKeep) lines.pop_front();
  }
  std::vector<std::string> Copy() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      std::tm tm{};
      localtime_r(&it->first, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &tm);
      out.push_back(stamp + it->second);
    }
    return out;
  }
};

Ring& Requests() {
  static Ring* r = new Ring();
  return *r;
}
Ring& Events() {
  static Ring* r = new Ring();
  return *r;
}

}  // namespace

void RecordRequest(std::string line) { Requests().Add(std::move(line)); }
void RecordEvent(std::string line) { Events().Add(std::move(line)); }
std::vector<std::string> RecentRequests() { return Requests().Copy(); }
std::vector<std::string> RecentEvents() { return Events().Copy(); }

}  // namespace platform::profiling
