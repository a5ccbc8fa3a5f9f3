// Interim facade: writes to standard error until the rotating logger lands.
#include "log/log.h"

#include <atomic>
#include <cstdio>

namespace agent::log {
namespace {
std::atomic<int> g_level{kDebug};
}

Level LevelFromName(std::string_view name) {
  if (name == "DEBUG" || name == "debug") return kDebug;
  if (name == "WARN" || name == "warn") return kWarn;
  if (name == "ERROR" || name == "error") return kError;
  return kInfo;
}

std::string_view LevelLabel(Level level) {
  static constexpr std::string_view kLabels[] = {"", "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]", "[FATAL]"};
  return level >= kNone && level <= kFatal ? kLabels[level] : "";
}

void InitLogger(const std::string&, const std::string&, const std::string&, int64_t, const std::string& level) {
  SetLogLevel(level.empty() ? "DEBUG" : level);
}

void SetLogLevel(std::string_view name) { g_level = LevelFromName(name); }

Level CurrentLevel() { return static_cast<Level>(g_level.load()); }

void Write(Level level, std::string message) {
  if (level < CurrentLevel()) return;
  std::fprintf(stderr, "%s%s", std::string(LevelLabel(level)).c_str(), message.c_str());
}

}  // namespace agent::log
