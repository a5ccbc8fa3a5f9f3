#include "http/cpu_profiler.h"

#include <dlfcn.h>

namespace agent::http {
namespace {

constexpr const char* kLibrary = "libprofiler.so.0";

std::expected<CpuProfiler, std::string> Open() {
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::unexpected(std::string(dlerror()));
  CpuProfiler profiler{};
  profiler.start = reinterpret_cast<decltype(profiler.start)>(dlsym(library, "ProfilerStart"));
  profiler.stop = reinterpret_cast<decltype(profiler.stop)>(dlsym(library, "ProfilerStop"));
  if (profiler.start == nullptr || profiler.stop == nullptr) {
    return std::unexpected(std::string(kLibrary) + ": no symbol " +
                           (profiler.start == nullptr ? "ProfilerStart" : "ProfilerStop"));
  }
  // The library stays open for the life of the process.
  return profiler;
}

}  // namespace

std::expected<const CpuProfiler*, std::string> LoadCpuProfiler() {
  static const std::expected<CpuProfiler, std::string> loaded = Open();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace agent::http
