// The profilers of a build that links neither tcmalloc nor the gperftools profiler.

#include "platform/profiling/profilers.h"

namespace platform::profiling {

bool Available() { return false; }

Status StartCpuProfile(const std::string&) { return Err(kUnavailable); }

void StopCpuProfile() {}

Result<std::string> HeapSample() { return Err(kUnavailable); }

}  // namespace platform::profiling
