/*
 * Chooses the file each log line goes to and swaps writers when that choice changes.
 * NewRotateLogger takes a start index from the day's files, opens the file and installs the first
 * writer. From then on Output runs CheckRotate before it hands over a line; a switch goes through
 * Reopen and OpenLogf to SetLogf, which gives back the old writer. mu_ covers the check and the
 * hand-over, while a retired writer is destroyed after its release, since that waits for the queue
 * to drain.
 */
#include "log/rotate_logger.h"

#include "base/errno_text.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

namespace agent::log {
namespace {

constexpr uint64_t kSizeCheckEvery = 100;

std::string DatePart(base::TimePoint now) {
  const std::tm local = base::LocalTime(now);
  return fmt::format("{}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// The file's name within its directory.
std::string FileName(std::string_view prefix, std::string_view suffix, int64_t idx, base::TimePoint now) {
  // No separator stands between date and index: prefix corvanekit_, 7 May 2024, index 3 and suffix
  // .log give corvanekit_202405073.log.
  return fmt::format("{}{}{}{}", prefix, DatePart(now), idx, suffix);
}

// File names matching a shell pattern, sorted; none when nothing matches.
std::vector<std::string> Glob(const std::string& pattern) {
  glob_t found{};
  std::vector<std::string> names;
  if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    names.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  }
  ::globfree(&found);
  return names;
}

struct FileInfo {
  std::string name;
  int64_t size = 0;
};

// Of the files that can be opened, the one modified last; on equal times the
// later one in the list.
std::optional<FileInfo> LatestModified(const std::vector<std::string>& names) {
  std::optional<FileInfo> latest;
  timespec latest_mtime{};
  for (const auto& name : names) {
    base::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) continue;
    const bool later = !latest || st.st_mtim.tv_sec > latest_mtime.tv_sec ||
                       (st.st_mtim.tv_sec == latest_mtime.tv_sec && st.st_mtim.tv_nsec >= latest_mtime.tv_nsec);
    if (later) {
      latest = FileInfo{name, static_cast<int64_t>(st.st_size)};
      latest_mtime = st.st_mtim;
    }
  }
  return latest;
}

}  // namespace

std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix, int64_t idx,
                    base::TimePoint now) {
  return fmt::format("{}/{}", dir, FileName(prefix, suffix, idx, now));
}

std::string TodayLogPrefix(std::string_view dir, std::string_view prefix, base::TimePoint now) {
  return fmt::format("{}/{}{}", dir, prefix, DatePart(now));
}

std::expected<int64_t, std::string> ParseIdx(std::string_view name, std::string_view dir, std::string_view prefix,
                                             std::string_view suffix) {
  if ((!dir.empty() && name.find(dir) == std::string_view::npos) || name.size() < dir.size() + 1) {
    return std::unexpected("invalid log filename");
  }
  // Drops the directory and its slash: log/corvanekit_202405073.log with dir log loses 4
  // characters. The length test above keeps the cut within the name.
  name.remove_prefix(dir.size() + 1);

  RE2::Options options;
  options.set_log_errors(false);
  // The doubled braces are fmt escapes that leave [0-9]{8} in the pattern. For the example name
  // the group captures 3, the text between the eight date digits and the suffix.
  const RE2 pattern(fmt::format("{}[0-9]{{8}}(.*){}", prefix, suffix), options);
  std::string captured;
  if (!pattern.ok() || !RE2::PartialMatch(name, pattern, &captured)) {
    return std::unexpected("parse idx failed: invalid format");
  }
  int32_t idx = 0;
  const char* end = captured.data() + captured.size();
  auto [ptr, ec] = std::from_chars(captured.data(), end, idx);
  // from_chars stops at the first character that is no digit, so 3a fails on ptr != end;
  // 2147483648 does not fit int32_t and fails on ec.
  if (captured.empty() || ec != std::errc() || ptr != end) {
    return std::unexpected(fmt::format("parse idx failed: invalid index \"{}\"", captured));
  }
  return idx;
}

RotateLogger::RotateLogger(std::string dir, std::string prefix, std::string suffix, int64_t size, int64_t idx,
                           base::Clock clock)
    : dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      size_(size),
      clock_(std::move(clock)),
      idx_(idx) {}

RotateLogger::~RotateLogger() { Close(); }

bool RotateLogger::Output(Level level, std::string_view message) {
  std::unique_ptr<Logger> retired;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    const uint64_t n = cnt_.fetch_add(1) + 1;
    // One clock reading serves both the file name check and the line's time stamp.
    const base::TimePoint now = clock_();
    retired = CheckRotate(n, now);
    writer_->Output(level, message, now);
  }
  // The old writer drains into the old file outside the lock, so other
  // callers already write to the new one meanwhile.
  retired.reset();
  return true;
}

void RotateLogger::SetLevel(Level level) {
  // Held so that SetLogf cannot build a writer from the old level while it changes; writer_ is
  // null once closed.
  std::lock_guard lock(mu_);
  level_.store(level);
  if (writer_) writer_->SetLevel(level);
}

void RotateLogger::SetOutputLevelString(std::string_view name) { SetLevel(LevelFromName(name)); }

int64_t RotateLogger::idx() const {
  std::lock_guard lock(mu_);
  return idx_;
}

std::optional<FileId> RotateLogger::File() const {
  std::lock_guard lock(mu_);
  if (!writer_) return std::nullopt;
  return writer_->File();
}

void RotateLogger::Close() {
  std::unique_ptr<Logger> writer;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Moving writer_ out leaves null for a second Close, which then has nothing to destroy; the
    // wait for queued lines comes after the lock is released.
    writer = std::move(writer_);
  }
  writer.reset();
}

std::expected<base::UniqueFd, std::string> RotateLogger::OpenLogf(base::TimePoint now) const {
  if (!dir_.empty()) {  // empty only for the root directory
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);  // permission bits 0777 before umask
    if (ec) return std::unexpected(fmt::format("mkdir {}: {}", dir_, base::ErrorCodeText(ec)));
  }
  const std::string name = LogName(dir_, prefix_, suffix_, idx_, now);
  base::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0777));
  if (!fd.valid()) return std::unexpected(fmt::format("open {}: {}", name, base::ErrnoText(errno)));
  return fd;
}

std::unique_ptr<Logger> RotateLogger::SetLogf(base::UniqueFd file) {
  // Follows each newly opened file, so that CheckRotate looks in the directory now in use. An
  // empty dir_ stands for the root; if this open fails, CheckRotate falls back to the full path.
  dir_fd_ = base::UniqueFd(::open(dir_.empty() ? "/" : dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return std::exchange(writer_, std::make_unique<Logger>(std::move(file), level_.load()));
}

std::unique_ptr<Logger> RotateLogger::Reopen(base::TimePoint now) {
  auto file = OpenLogf(now);
  if (!file) return nullptr;  // keep writing to the current file; a later check retries
  return SetLogf(std::move(*file));
}

std::unique_ptr<Logger> RotateLogger::CheckRotate(uint64_t n, base::TimePoint now) {
  if (n % kSizeCheckEvery == 0) {
    const auto size = writer_->FileSize();
    if (!size || *size < size_) return nullptr;
    // The index stays raised even when Reopen fails: the next existence check then misses the new
    // name and tries to open it again.
    ++idx_;
    return Reopen(now);
  }
  // The day's file is looked up in the directory the current one was opened
  // in: a lookup of one name per line instead of a walk of the whole path.
  // A directory removed with the file finds it gone all the same.
  struct stat st {};
  const int found = dir_fd_.valid() ? ::fstatat(dir_fd_.get(), FileName(prefix_, suffix_, idx_, now).c_str(), &st, 0)
                                    : ::stat(LogName(dir_, prefix_, suffix_, idx_, now).c_str(), &st);
  // Only a missing name leads to a reopen; another lookup error, such as denied permission, keeps
  // the current file.
  if (found == 0 || errno != ENOENT) return nullptr;
  return Reopen(now);
}

std::expected<std::unique_ptr<RotateLogger>, std::string> NewRotateLogger(std::string dir, std::string prefix,
                                                                          std::string suffix, int64_t size_bytes,
                                                                          base::Clock clock) {
  if (dir.empty()) dir = ".";
  // A dir of "/" becomes empty here, and LogName then still yields a path that starts with one
  // slash.
  if (dir.back() == '/') dir.pop_back();

  // Read once, so that the search and the open below use the same date even across midnight.
  const base::TimePoint now = clock();
  int64_t idx = 0;
  if (auto latest = LatestModified(Glob(TodayLogPrefix(dir, prefix, now) + "*"))) {
    idx = ParseIdx(latest->name, dir, prefix, suffix).value_or(0);
    // With corvanekit_202405073.log as the latest file, a size above the limit starts at index 4;
    // otherwise index 3 is appended to.
    if (latest->size > size_bytes) ++idx;
  }

  std::unique_ptr<RotateLogger> logger(
      new RotateLogger(std::move(dir), std::move(prefix), std::move(suffix), size_bytes, idx, std::move(clock)));
  // Declared after logger, so on the error return it is released before ~RotateLogger runs, whose
  // Close locks the same mutex.
  std::lock_guard lock(logger->mu_);
  auto file = logger->OpenLogf(now);
  if (!file) return std::unexpected(file.error());
  logger->SetLogf(std::move(*file));
  return logger;
}

}  // namespace agent::log
