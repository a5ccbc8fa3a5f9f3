// gperftools' CPU profiler, loaded when a profile is first asked for.
//
// Profiles are rare, so the library (and the unwinder and decompressor it
// brings) is opened by the first request rather than mapped into every
// agent from the start.
#pragma once

#include <expected>
#include <string>

#include <gperftools/profiler.h>

namespace agent::http {

// The entry points the profile route calls; the Profiler* names themselves
// are not linked.
struct CpuProfiler {
  decltype(&ProfilerStart) start;
  decltype(&ProfilerStop) stop;
};

// The library, opened by the first call of the process; later calls answer
// the same outcome. The error is the loader's text.
std::expected<const CpuProfiler*, std::string> LoadCpuProfiler();

}  // namespace agent::http
