/*
 * Deletes old log files on a background thread. A run lists the log directory and applies the age
 * rule while it goes through the names; the survivors are collected with their numbers, and the
 * count rule then works on that list, since it needs the largest number before it can judge a
 * file. The file being written is recognized by device and inode instead of by name. Configuration
 * is taken as one snapshot per run, so both rules see the same settings.
 */
#include "app/log_cleaner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "base/files.h"
#include "base/thread_name.h"
#include "base/ticker.h"
#include "config/config.h"
#include "config/writers.h"
#include "log/log.h"

namespace agent::app {
namespace {

namespace fs = std::filesystem;

// The logger's defaults, so that the cleaner looks where the logger writes.
constexpr int64_t kDefaultLogSizeMib = 50;
// Characters dropped in front of a file number: the default prefix
// "corvanekit_" and the century of the year.
constexpr std::size_t kNumberOffset = 13;
constexpr int64_t kMaxRetentionSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(base::TimePoint::duration::max()).count() / 2;

struct NumberedFile {
  fs::path path;
  int64_t number;
  bool written;  // the logger's current file
};

// With the name "corvanekit_20240507.log" the part before the dot loses 13 characters, which
// leaves "240507" and so 240507. A remainder that is empty, holds a non-digit or overflows gives
// 0.
int64_t FileNumber(std::string_view name) {
  std::string_view digits = name.substr(0, name.find('.'));
  if (digits.size() < kNumberOffset) return 0;
  digits.remove_prefix(kNumberOffset);
  int64_t number = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, number);
  return ec == std::errc() && ptr == end ? number : 0;
}

void RemoveLog(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) {
    log::INFOF("[cron][CleanLog] remove log {} success", path.string());
  } else {
    log::ERRORF("[cron][CleanLog] remove log {} failed: {}", path.string(),
                fmt::format("remove {}: {}", path.string(), base::ErrnoText(errno)));
  }
}

base::TimePoint ModificationTime(const struct stat& st) {
  return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// |a - b| without overflow.
uint64_t Distance(int64_t a, int64_t b) {
  // Subtracting as unsigned keeps the result exact even when the signed difference would not fit
  // in int64_t.
  return a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
               : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

}  // namespace

void CleanLogOnce(base::TimePoint now) {
  const auto current = config::Current();
  const config::LogConfig& cfg = current->Log;
  // Every name starts with an empty prefix, so going on would put all files of the directory under
  // the rules.
  if (cfg.Logprefix.empty()) return;

  int64_t retention = config::EnsureLogRetention();
  // A retention meant as "forever" must not overflow the clock arithmetic;
  // half the clock's range is still centuries.
  retention = std::min(retention, kMaxRetentionSeconds);

  std::error_code ec;
  const fs::path dir = fs::absolute(log::LogDir(cfg.Logdir), ec);
  if (ec) {
    log::ERROR("[cron][CleanLog] can not get absolute path of log", base::ErrorCodeText(ec));
    return;
  }
  const auto names = base::ListDir(dir);
  if (!names) {
    log::ERROR("[cron][CleanLog] read log dir failed:", names.error());
    return;
  }

  // Whole division: a total of 120 with files of 50 gives 2.
  const int64_t keep = cfg.Logtotalsize / (cfg.Logsize > 0 ? cfg.Logsize : kDefaultLogSizeMib);
  const base::TimePoint oldest = now - std::chrono::seconds(retention);
  const auto writing = log::WritingFile();
  std::vector<NumberedFile> recorded;
  for (const auto& name : *names) {
    const fs::path path = dir / name;
    struct stat st {};
    // lstat judges a symbolic link by its own times, not its target's. A file that vanished since
    // the listing fails here and is skipped.
    if (!name.starts_with(cfg.Logprefix) || ::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    // Whatever the rules say, the file being written stays.
    const bool written = writing && *writing == log::FileId{st.st_dev, st.st_ino};
    if (ModificationTime(st) < oldest) {
      if (!written) RemoveLog(path);
      continue;
    }
    // The current file is recorded although it is never removed, because it counts towards the
    // total and its number may be the largest.
    recorded.push_back({path, FileNumber(name), written});
  }
  if (keep >= static_cast<int64_t>(recorded.size())) return;

  int64_t newest = 0;
  for (const auto& file : recorded) newest = std::max(newest, file.number);
  for (const auto& file : recorded) {
    if (file.written) continue;
    // With keep = 2 and a largest number of 240507, 240505 stays and 240504 goes. The sign is
    // tested first because the cast would turn a negative keep into a huge limit.
    if (keep < 0 || Distance(file.number, newest) > static_cast<uint64_t>(keep)) {
      RemoveLog(file.path);
    }
  }
}

std::jthread StartLogCleaner(base::Clock clock, std::chrono::milliseconds period) {
  return base::StartNamedThread("log-cleaner", [clock = std::move(clock), period](std::stop_token stop) {
    do {
      try {
        CleanLogOnce(clock());
      } catch (const std::exception& e) {
        log::ERROR("[cron][CleanLog] run failed:", e.what());
      }
    } while (base::SleepFor(stop, period));
  });
}

}  // namespace agent::app
