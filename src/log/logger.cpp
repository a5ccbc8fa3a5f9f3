#include "log/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

namespace agent::log {

std::string FormatLine(Level level, std::string_view message, base::TimePoint when) {
  const std::tm local = base::LocalTime(when);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          when - std::chrono::floor<std::chrono::seconds>(when))
                          .count();
  std::string line = fmt::format("[{}-{:02}-{:02} {:02}:{:02}:{:02}.{}] {}{}", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                 local.tm_sec, micros, LevelLabel(level), message);
  if (!message.empty() && message.back() != '\n') line += '\n';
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
  struct stat st{};
  if (::fstat(out_.get(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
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
    // A failed write loses this line only; there is nowhere better to report it.
    [[maybe_unused]] ssize_t written = ::write(out_.get(), line->data(), line->size());
  }
}

}  // namespace agent::log
