#pragma once

#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform::profiling {

// Bounded in-memory records of recent backend calls and notable events, shown on
// "/debug/requests" and "/debug/events" (a debugging aid; trace export is platform/trace).
// Lines are stamped when added and formatted only when a page reads them, so recording
// costs a backend call almost nothing.
class RecentCalls {
 public:
  void RecordRequest(std::string line) { requests_.Add(std::move(line)); }
  void RecordEvent(std::string line) { events_.Add(std::move(line)); }
  // Newest first, each line prefixed with its local time.
  std::vector<std::string> Requests() const { return requests_.Copy(); }
  std::vector<std::string> Events() const { return events_.Copy(); }

 private:
  class Ring {
   public:
    void Add(std::string line);
    std::vector<std::string> Copy() const;

   private:
    mutable std::mutex mu_;
    std::deque<std::pair<std::time_t, std::string>> lines_;
  };
  Ring requests_;
  Ring events_;
};

}  // namespace platform::profiling
