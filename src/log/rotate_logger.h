// The file manager behind the process-wide logger: it decides which file the
// lines go to.
//
// Files are named <dir>/<prefix><YYYYMMDD><idx><suffix> with the current local
// date. Every logging call is counted; the checks run one at a time in call
// order, before the line is handed to the file writer:
//   - every 100th call reads the size of the open file and, once it has
//     reached the rotation size, moves on to the next index;
//   - every other call checks that the file of today's name and the current
//     index exists, and reopens it when it does not. That one check notices a
//     file deleted or moved by an operator and the first call after midnight
//     (the name then carries the new date; the index is kept).
// Reopening switches file writers; the old writer drains its queue before
// closing, so a line goes either to the old file or to the new one, never
// nowhere. A failed reopen keeps the current file and is retried by a later
// check.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "log/log.h"
#include "log/logger.h"

namespace agent::log {

// "<dir>/<prefix><YYYYMMDD><idx><suffix>" with the local date of `now`.
std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix, int64_t idx,
                    base::TimePoint now);

// "<dir>/<prefix><YYYYMMDD>" with the local date of `now`.
std::string TodayLogPrefix(std::string_view dir, std::string_view prefix, base::TimePoint now);

// The index of a log file name: `name` must contain `dir`; the first
// size(dir) + 1 characters are dropped and the rest is searched for
// <prefix>[0-9]{8}(.*)<suffix>, prefix and suffix taken as pattern text. The
// captured text must be a decimal 32-bit number. Errors: "invalid log
// filename", "parse idx failed: invalid format" (no match, or a prefix or
// suffix that is no valid pattern) and "parse idx failed: invalid index ...".
std::expected<int64_t, std::string> ParseIdx(std::string_view name, std::string_view dir, std::string_view prefix,
                                             std::string_view suffix);

class RotateLogger {
 public:
  RotateLogger(const RotateLogger&) = delete;
  RotateLogger& operator=(const RotateLogger&) = delete;
  ~RotateLogger();  // Close()

  // Counts the call, runs the rotation check, then hands the line to the
  // current file writer (which drops it when `level` is below its level).
  // Returns false, doing nothing, once the logger is closed.
  bool Output(Level level, std::string_view message);

  // Sets the level of this logger and of its current and future file writers.
  void SetLevel(Level level);
  // SetLevel(LevelFromName(name)).
  void SetOutputLevelString(std::string_view name);
  Level level() const { return level_.load(); }

  // Number of calls that reached the file manager.
  uint64_t cnt() const { return cnt_.load(); }
  // Index part of the current file name.
  int64_t idx() const;
  // The file written now; nullopt once closed.
  std::optional<FileId> File() const;

  // Stops rotating; the current writer writes its queued lines and closes
  // the file. Later Output calls return false. Idempotent.
  void Close();

 private:
  friend std::expected<std::unique_ptr<RotateLogger>, std::string> NewRotateLogger(std::string dir, std::string prefix,
                                                                                   std::string suffix,
                                                                                   int64_t size_bytes,
                                                                                   base::Clock clock);

  RotateLogger(std::string dir, std::string prefix, std::string suffix, int64_t size, int64_t idx, base::Clock clock);

  // Creates the directory and opens LogName for appending.
  std::expected<base::UniqueFd, std::string> OpenLogf(base::TimePoint now) const;
  // Makes `file` current and returns the writer it replaces (for the caller
  // to close outside the lock).
  std::unique_ptr<Logger> SetLogf(base::UniqueFd file);
  // The rotation check of call number `n`; returns a retired writer, if any.
  std::unique_ptr<Logger> CheckRotate(uint64_t n, base::TimePoint now);
  std::unique_ptr<Logger> Reopen(base::TimePoint now);

  const std::string dir_;
  const std::string prefix_;
  const std::string suffix_;
  const int64_t size_;  // bytes
  const base::Clock clock_;
  std::atomic<uint64_t> cnt_{0};
  std::atomic<Level> level_{kDebug};

  mutable std::mutex mu_;           // serialises the checks and hand-overs
  int64_t idx_;                     // GUARDED_BY(mu_)
  std::unique_ptr<Logger> writer_;  // GUARDED_BY(mu_)
  base::UniqueFd dir_fd_;           // GUARDED_BY(mu_): the directory writer_'s file was opened in
  bool closed_ = false;             // GUARDED_BY(mu_)
};

// Opens the file manager. An empty dir means "."; one trailing "/" is
// removed. The start index comes from today's files: of those named
// TodayLogPrefix + "*" that can be opened, the one modified last (the later
// name on equal times) gives ParseIdx (0 when that fails), plus one when the
// file is larger than `size_bytes`; with no such file the index is 0.
// Errors: the directory or the file cannot be created.
std::expected<std::unique_ptr<RotateLogger>, std::string> NewRotateLogger(std::string dir, std::string prefix,
                                                                          std::string suffix, int64_t size_bytes,
                                                                          base::Clock clock = base::SystemClock());

}  // namespace agent::log
