#include "platform/profiling/recent_calls.h"

namespace platform::profiling {
namespace {

constexpr size_t kKeep = 200;

}  // namespace

void RecentCalls::Ring::Add(std::string line) {
  std::time_t t = std::time(nullptr);
  std::lock_guard lk(mu_);
  lines_.emplace_back(t, std::move(line));
  if (lines_.size() > kKeep) lines_.pop_front();
}

std::vector<std::string> RecentCalls::Ring::Copy() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    std::tm tm{};
    localtime_r(&it->first, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &tm);
    out.push_back(stamp + it->second);
  }
  return out;
}

}  // namespace platform::profiling
