#include "log/logger.h"

#include "base/errno_text.h"
#include "log/escape.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

namespace agent::log {

std::string FormatLine(Level level, std::string_view message, base::TimePoint when) {
  const std::tm local = base::LocalTime(when);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when - std::chrono::floor<std::chrono::seconds>(when))
          .count();
  std::string line = fmt::format("[{}-{:02}-{:02} {:02}:{:02}:{:02}.{}] {}", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, micros, LevelLabel(level));
  // The message's own closing line feed is the line's end; any other one is
  // escaped with the rest.
  if (message.empty()) return line;
  if (message.back() == '\n') message.remove_suffix(1);
  AppendEscaped(line, message);
  line += '\n';
  return line;
}

Logger::Logger(base::UniqueFd out, Level level)
    : level_(level), out_(std::move(out)), writer_([this] { WriteLoop(); }) {}

Logger::~Logger() { Close(); }

void Logger::Output(Level level, std::string_view message, base::TimePoint when) {
  if (level < level_.load()) return;
  buf_.Push(FormatLine(level, message, when));
}

void Logger::SetLevel(Level level) {
  std::lock_guard lock(mu_);
  level_.store(level);
}

std::optional<int64_t> Logger::FileSize() const {
  struct stat st {};
  if (::fstat(out_.get(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

std::optional<FileId> Logger::File() const {
  struct stat st {};
  if (::fstat(out_.get(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

void Logger::Close() {
  std::call_once(closed_, [this] {
    buf_.Close();
    if (writer_.joinable()) writer_.join();
    std::lock_guard lock(mu_);
    out_.Reset();
  });
}

void Logger::WriteLoop() {
  while (auto line = buf_.Pop()) {
    std::lock_guard lock(mu_);
    // A failed write loses this line; the first failure of the process is
    // reported on standard error, the only place left to say that the log
    // is incomplete (a full disk fails every line after it).
    const ssize_t written = ::write(out_.get(), line->data(), line->size());
    if (written < 0 || static_cast<std::size_t>(written) != line->size()) {
      const int error = written < 0 ? errno : ENOSPC;
      static std::atomic<bool> reported{false};
      if (!reported.exchange(true)) {
        fmt::print(stderr, "[ERROR][log] write log file failed: {}; later failures are not reported\n",
                   base::ErrnoText(error));
        std::fflush(stderr);
      }
    }
  }
}

}  // namespace agent::log
