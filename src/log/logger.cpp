#include "log/logger.h"

#include "base/errno_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

namespace agent::log {
namespace {

// Length of the well-formed UTF-8 sequence of two to four bytes at the start
// of `s`, or 0.
std::size_t Utf8Sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return n;
}

bool Plain(unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t'; }

// Writes `message` with every control byte (other than line feed and tab),
// DEL and byte outside well-formed UTF-8 as "\xNN", so that the log stays text.
void AppendEscaped(std::string& out, std::string_view message) {
  while (!message.empty()) {
    const auto c = static_cast<unsigned char>(message.front());
    std::size_t n = 1;
    if (Plain(c)) {
      out += static_cast<char>(c);
    } else if (c >= 0x80 && (n = Utf8Sequence(message)) > 0) {
      out.append(message.substr(0, n));
    } else {
      n = 1;
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
    message.remove_prefix(n);
  }
}

}  // namespace

std::string FormatLine(Level level, std::string_view message, base::TimePoint when) {
  const std::tm local = base::LocalTime(when);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when - std::chrono::floor<std::chrono::seconds>(when))
          .count();
  std::string line = fmt::format("[{}-{:02}-{:02} {:02}:{:02}:{:02}.{}] {}", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, micros, LevelLabel(level));
  AppendEscaped(line, message);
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
