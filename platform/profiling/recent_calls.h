#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/rpc/call_journal.h"

namespace platform::profiling {

// Bounded in-memory records of recent backend calls and notable events, shown on
// "/debug/requests" and "/debug/events" (a debugging aid; trace export is platform/trace).
// Lines are stamped when added and formatted only when a page reads them. A writing
// thread adds to the shard its id picks among kShards, so the io threads recording their
// calls seldom share a lock; a page merges the shards, newest first.
class RecentCalls final : public rpc::CallJournal {
 public:
  // How many lines each record keeps.
  static constexpr size_t kKeep = 200;

  void RecordRequest(std::string line) override { requests_.Add(std::move(line)); }
  void RecordEvent(std::string line) override { events_.Add(std::move(line)); }
  // Newest first, each line prefixed with its local time.
  std::vector<std::string> Requests() const { return requests_.Copy(); }
  std::vector<std::string> Events() const { return events_.Copy(); }

 private:
  using Stamp = std::chrono::system_clock::time_point;

  class Ring {
   public:
    void Add(std::string line);
    std::vector<std::string> Copy() const;

   private:
    struct Shard {
      mutable std::mutex mu;
      std::deque<std::pair<Stamp, std::string>> lines;
    };
    static constexpr size_t kShards = 16;
    std::array<Shard, kShards> shards_;
  };
  Ring requests_;
  Ring events_;
};

}  // namespace platform::profiling
