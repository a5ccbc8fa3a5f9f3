// The file writer: formats log lines and writes them to one open file.
//
// Callers format the line (header + message) and queue it; a writer thread
// takes lines off the queue in order and writes each with a single write
// call, so a slow disk only delays callers once 1000 lines are waiting (the
// queue then blocks them; lines are never dropped). Close() writes every line
// still queued, then closes the file.
//
// Line format: "[2024-05-07 09:03:41.52017] [INFO]message" — local date and
// time, the microseconds within the second without padding, the level label,
// the message escaped and cut as log/escape.h says (its own closing line
// feed, if any, is the line's end), and one line feed (an empty message gets
// none).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/blocking_queue.h"
#include "base/clock.h"
#include "base/unique_fd.h"
#include "log/log.h"

namespace agent::log {

// The whole line as the file writer writes it for a message logged at `when`.
std::string FormatLine(Level level, std::string_view message, base::TimePoint when);

class Logger {
 public:
  static constexpr std::size_t kQueueCapacity = 1000;

  // Takes ownership of `out` and starts the writer thread.
  Logger(base::UniqueFd out, Level level);
  ~Logger();  // Close()
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Queues the line unless `level` is below the writer's level; waits while
  // the queue is full. Must not be called after Close().
  void Output(Level level, std::string_view message, base::TimePoint when);

  void SetLevel(Level level);
  Level level() const { return level_.load(); }

  // Size of the open file, or nullopt when it cannot be read.
  std::optional<int64_t> FileSize() const;
  // Device and inode of the open file, or nullopt when they cannot be read.
  std::optional<FileId> File() const;

  // Writes the queued lines, stops the writer thread and closes the file.
  // Idempotent.
  void Close();

 private:
  void WriteLoop();

  std::atomic<Level> level_;
  base::BlockingQueue<std::string> buf_{kQueueCapacity};
  std::mutex mu_;       // guards writes to out_ and its closing
  base::UniqueFd out_;  // GUARDED_BY(mu_) for writes and Reset
  std::once_flag closed_;
  std::jthread writer_;  // last: started once everything above exists
};

}  // namespace agent::log
