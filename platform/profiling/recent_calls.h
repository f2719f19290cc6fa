#pragma once

#include <string>
#include <vector>

namespace platform::profiling {

// Bounded in-memory records of recent backend calls and notable events, shown on
// "/debug/requests" and "/debug/events" (a debugging aid; trace export is platform/trace).
void RecordRequest(std::string line);
void RecordEvent(std::string line);
std::vector<std::string> RecentRequests();
std::vector<std::string> RecentEvents();

}  // namespace platform::profiling
