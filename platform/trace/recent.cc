/*
 * Keeps two separate logs, requests and events, each a mutex-guarded deque of time-stamped lines
 * that callers add to and copy out of.
 */
#include "platform/trace/recent.h"

#include <chrono>
#include <ctime>
#include <deque>
#include <mutex>

namespace platform::trace {
namespace {

constexpr size_t kKeep = 200;

struct Ring {
  std::mutex mu;
  std::deque<std::string> lines;
  void Add(std::string line) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &tm);
    std::lock_guard lk(mu);
    lines.push_back(stamp + std::move(line));
    // Each Add brings one line, so dropping one is enough to stay at kKeep.
    if (lines.size() > kKeep) lines.pop_front();
  }
  std::vector<std::string> Copy() {
    std::lock_guard lk(mu);
    // Reversed: the newest line comes first.
    return {lines.rbegin(), lines.rend()};
  }
};

Ring& Requests() {
  // Never deleted, so threads still recording during exit find it alive.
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

}  // namespace platform::trace
