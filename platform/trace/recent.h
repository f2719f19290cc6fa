#pragma once

#include <string>
#include <vector>

namespace platform::trace {

// Bounded in-memory records of recent backend calls and notable events, shown on
// "/debug/requests" and "/debug/events".
void RecordRequest(std::string line);
void RecordEvent(std::string line);
std::vector<std::string> RecentRequests();
std::vector<std::string> RecentEvents();

}  // namespace platform::trace
