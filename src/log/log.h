// The logging facade used by every part of the agent.
//
// DEBUG/INFO/WARN/ERROR join their operands with blanks and end the line;
// the F forms take a {fmt} format string. Lines go to the process-wide
// rotating logger (created with defaults on first use, replaced by
// InitLogger), which writes them asynchronously to its current log file.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace agent::log {

enum Level : int {
  kNone = 0,
  kDebug = 1,
  kInfo = 2,
  kWarn = 3,
  kError = 4,
  kPanic = 5,
  kFatal = 6,
};

// "DEBUG"/"debug" -> kDebug ... "ERROR"/"error" -> kError; anything else kInfo.
Level LevelFromName(std::string_view name);

// Label written into each line: "[DEBUG]", "[INFO]", ... ("" for kNone).
std::string_view LevelLabel(Level level);

// The directory of the log files for a configured log.logdir: "log" (in the
// working directory) when it is empty.
std::string LogDir(const std::string& configured);

// (Re)creates the process-wide logger. Empty dir means "log", empty prefix
// "corvanekit_", empty suffix ".log", size <= 0 means 50 MiB, empty level
// "DEBUG". The logger it replaces writes its queued lines and closes its
// file; callers still holding it move on to the new one. On failure prints
// "Init Logger fail: <error>" on standard output and ends the process with
// status 255.
void InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix, int64_t size_mib,
                const std::string& level);

// Writes the lines still queued and closes the process-wide logger, if one
// was made; later lines are dropped. For the end of the process.
void CloseLogger();

// Sets the level of the process-wide logger from a level name.
void SetLogLevel(std::string_view name);

// The configured level of the process-wide logger.
Level CurrentLevel();

// Hands one formatted message to the process-wide logger.
void Write(Level level, std::string message);

// Identifies an open file: the device and inode it lives on.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The file the process-wide logger writes to now; nullopt before the first
// line or when it cannot be read.
std::optional<FileId> WritingFile();

class RotateLogger;

// The process-wide logger; the first use creates it as InitLogger does with
// every argument empty (and fails the same way).
std::shared_ptr<RotateLogger> Glogger();

// Installs `next` as the process-wide logger and returns the previous one
// without closing it. A null `next` leaves none, so the next use creates the
// default. Lets a caller run the facade over a logger built with its own
// clock and put the old one back afterwards.
std::shared_ptr<RotateLogger> ExchangeLogger(std::shared_ptr<RotateLogger> next);

namespace detail {
template <typename... Args>
std::string JoinBlanks(const Args&... args) {
  fmt::memory_buffer out;
  bool first = true;
  auto append = [&](const auto& arg) {
    if (!first) out.push_back(' ');
    first = false;
    fmt::format_to(std::back_inserter(out), "{}", arg);
  };
  (append(args), ...);
  out.push_back('\n');
  return fmt::to_string(out);
}
}  // namespace detail

// Plain forms: operands in their default text form, joined by blanks.
template <typename... Args>
void DEBUG(const Args&... args) {
  if (CurrentLevel() > kDebug) return;
  Write(kDebug, detail::JoinBlanks(args...));
}
template <typename... Args>
void INFO(const Args&... args) {
  if (CurrentLevel() > kInfo) return;
  Write(kInfo, detail::JoinBlanks(args...));
}
template <typename... Args>
void WARN(const Args&... args) {
  Write(kWarn, detail::JoinBlanks(args...));
}
template <typename... Args>
void ERROR(const Args&... args) {
  Write(kError, detail::JoinBlanks(args...));
}

// Format forms.
template <typename... Args>
void DEBUGF(fmt::format_string<Args...> format, Args&&... args) {
  if (CurrentLevel() > kDebug) return;
  Write(kDebug, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void INFOF(fmt::format_string<Args...> format, Args&&... args) {
  if (CurrentLevel() > kInfo) return;
  Write(kInfo, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void WARNF(fmt::format_string<Args...> format, Args&&... args) {
  Write(kWarn, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void ERRORF(fmt::format_string<Args...> format, Args&&... args) {
  Write(kError, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace agent::log
