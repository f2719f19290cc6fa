#pragma once

// The process's own profilers behind the /debug/pprof pages: the gperftools CPU profiler
// and tcmalloc's heap sample. Builds without them (the sanitizer builds, whose runtimes
// bring their own allocator) answer every call with kUnavailable.

#include <string>

#include "platform/base/result.h"

namespace platform::profiling {

inline constexpr char kUnavailable[] = "profiles are unavailable in this build";

// Whether this build has the profilers at all.
bool Available();

// Starts the CPU profiler writing to `file`; fails when it cannot.
Status StartCpuProfile(const std::string& file);
// Stops the CPU profiler and flushes its file.
void StopCpuProfile();
// The sampled live heap, in the form google-pprof reads.
Result<std::string> HeapSample();

}  // namespace platform::profiling
