/*
 * Backs the profiler calls with gperftools: the CPU profile is written to the named file between
 * start and stop, while the heap sample comes back as text in memory.
 */
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>

#include "platform/profiling/profilers.h"

namespace platform::profiling {

bool Available() { return true; }

Status StartCpuProfile(const std::string& file) {
  if (!ProfilerStart(file.c_str())) return Err("Could not enable CPU profiling");
  return {};
}

void StopCpuProfile() {
  ProfilerStop();
  ProfilerFlush();
}

Result<std::string> HeapSample() {
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  return sample;
}

}  // namespace platform::profiling
