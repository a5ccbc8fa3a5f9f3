/*
 * Loads the profiler library and hands out its entry points, both bound or none.
 */
#include "http/cpu_profiler.h"

#include "base/shared_library.h"

namespace agent::http {
namespace {

std::expected<CpuProfiler, std::string> Open() {
  auto library = base::SharedLibrary::Open("libprofiler.so.0");
  if (!library) return std::unexpected(library.error());
  CpuProfiler profiler{};
  library->Bind(profiler.start, "ProfilerStart");
  library->Bind(profiler.stop, "ProfilerStop");
  if (auto bound = library->AllBound(); !bound) return std::unexpected(bound.error());
  return profiler;
}

}  // namespace

std::expected<const CpuProfiler*, std::string> LoadCpuProfiler() {
  // A local static is initialised once even when requests race, and a failure is kept too: a
  // library installed later is found only after a restart.
  static const std::expected<CpuProfiler, std::string> loaded = Open();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace agent::http
