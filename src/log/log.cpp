#include "log/log.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/shared_slot.h"
#include "log/rotate_logger.h"

namespace agent::log {
namespace {

constexpr const char* kDefaultPrefix = "corvanekit_";
constexpr const char* kDefaultSuffix = ".log";
constexpr int64_t kDefaultSizeMib = 50;
constexpr const char* kDefaultLevel = "DEBUG";
constexpr int64_t kBytesPerMib = 1048576;
constexpr int kInitFailureStatus = 255;

// Never destroyed: tasks may still log while the process exits, and lines
// still queued at exit are abandoned rather than flushed.
base::SharedSlot<RotateLogger>& Slot() {
  static auto* slot = new base::SharedSlot<RotateLogger>();
  return *slot;
}

// Serialises (re)creation, so that concurrent first uses create one logger.
std::mutex& InitMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// A size in MiB as bytes; sizes beyond the range mean "never rotate by size".
int64_t SizeInBytes(int64_t size_mib) {
  if (size_mib <= 0) size_mib = kDefaultSizeMib;
  constexpr int64_t kMaxMib = std::numeric_limits<int64_t>::max() / kBytesPerMib;
  return size_mib > kMaxMib ? std::numeric_limits<int64_t>::max() : size_mib * kBytesPerMib;
}

void InitLoggerLocked(const std::string& dir, const std::string& prefix, const std::string& suffix, int64_t size_mib,
                      const std::string& level) {
  auto made = NewRotateLogger(LogDir(dir), prefix.empty() ? kDefaultPrefix : prefix,
                              suffix.empty() ? kDefaultSuffix : suffix, SizeInBytes(size_mib));
  if (!made) {
    fmt::print("Init Logger fail: {}\n", made.error());
    std::fflush(stdout);
    // Skip exit-time destructors: other tasks may still be logging.
    std::_Exit(kInitFailureStatus);
  }
  std::shared_ptr<RotateLogger> next = std::move(*made);
  next->SetOutputLevelString(level.empty() ? kDefaultLevel : level);
  if (auto previous = Slot().Exchange(std::move(next))) previous->Close();
}

}  // namespace

std::string LogDir(const std::string& configured) { return configured.empty() ? "log" : configured; }

Level LevelFromName(std::string_view name) {
  if (name == "DEBUG" || name == "debug") return kDebug;
  if (name == "INFO" || name == "info") return kInfo;
  if (name == "WARN" || name == "warn") return kWarn;
  if (name == "ERROR" || name == "error") return kError;
  return kInfo;
}

std::string_view LevelLabel(Level level) {
  static constexpr std::string_view kLabels[] = {"", "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]", "[FATAL]"};
  return level >= kNone && level <= kFatal ? kLabels[level] : "";
}

void InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix, int64_t size_mib,
                const std::string& level) {
  std::lock_guard lock(InitMutex());
  InitLoggerLocked(dir, prefix, suffix, size_mib, level);
}

std::shared_ptr<RotateLogger> Glogger() {
  if (auto logger = Slot().Load()) return logger;
  std::lock_guard lock(InitMutex());
  if (auto logger = Slot().Load()) return logger;
  InitLoggerLocked("", "", "", 0, "");
  return Slot().Load();
}

std::shared_ptr<RotateLogger> ExchangeLogger(std::shared_ptr<RotateLogger> next) {
  std::lock_guard lock(InitMutex());
  return Slot().Exchange(std::move(next));
}

std::optional<FileId> WritingFile() {
  const auto logger = Slot().Load();
  if (!logger) return std::nullopt;
  return logger->File();
}

void CloseLogger() {
  if (auto logger = Slot().Load()) logger->Close();
}

void SetLogLevel(std::string_view name) { Glogger()->SetOutputLevelString(name); }

Level CurrentLevel() { return Glogger()->level(); }

void Write(Level level, std::string message) {
  auto logger = Glogger();
  // A caller that took the logger just before a re-initialisation closed it
  // moves on to its successor instead of losing the line.
  while (!logger->Output(level, message)) {
    auto next = Glogger();
    if (next == logger) return;
    logger = std::move(next);
  }
}

}  // namespace agent::log
