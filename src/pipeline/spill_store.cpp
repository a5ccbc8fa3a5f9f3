#include "pipeline/spill_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "backend/wire_forms.h"
#include "base/errno_text.h"
#include "base/parse.h"
#include "base/unique_fd.h"
#include "config/config.h"
#include "log/log.h"

namespace agent::pipeline {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Lines are written in runs of about this many bytes.
constexpr size_t kWriteChunk = 64 << 10;

// Appends whole lines to a spill file. A write that fails part-way (a full
// disk) is cut back to the end of the last whole line, so a reader never
// meets a torn line; the lines from there on are lost and counted.
class LineAppender {
 public:
  // `fd` is open for appending, and the file ends with a whole line.
  LineAppender(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) committed_ = st.st_size;
  }

  void Add(std::string_view line) {
    if (!error_.empty()) {
      ++lost_;
      return;
    }
    run_.append(line);
    run_.push_back('\n');
    ends_.push_back(run_.size());
    if (run_.size() >= kWriteChunk) Flush();
  }

  // Writes what is pending; the first failure sticks.
  void Flush() {
    size_t done = 0;
    while (error_.empty() && done < run_.size()) {
      const ssize_t n = ::write(fd_, run_.data() + done, run_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = PathError("write", path_, errno);
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (error_.empty()) {
      committed_ += static_cast<off_t>(run_.size());
    } else {
      const auto whole = static_cast<size_t>(std::upper_bound(ends_.begin(), ends_.end(), done) - ends_.begin());
      const size_t kept = whole == 0 ? 0 : ends_[whole - 1];
      if (done > kept && ::ftruncate(fd_, committed_ + static_cast<off_t>(kept)) != 0) {
        error_ += "; " + PathError("truncate", path_, errno);
      }
      lost_ += ends_.size() - whole;
    }
    run_.clear();
    ends_.clear();
  }

  const std::string& error() const { return error_; }
  // Values whose lines did not reach the file.
  size_t lost() const { return lost_; }

 private:
  const int fd_;
  const std::string path_;
  off_t committed_ = 0;      // where the whole lines written so far end
  std::string run_;          // lines not written yet
  std::vector<size_t> ends_;  // where each of them ends in run_
  std::string error_;
  size_t lost_ = 0;
};

// One spill line without its line feed: the JSON form, or nothing for a
// value that JSON cannot carry.
std::string SpillLine(const metrics::MetricValue& value) {
  if (!std::isfinite(value.value())) return {};
  return backend::ToJsonText(value);
}

}  // namespace

std::string PathError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, base::ErrnoText(err));
}

bool ReportedEntries::First(const std::string& path) {
  std::lock_guard lock(mu_);
  return paths_.insert(path).second;
}

void ReportedEntries::Forget(const std::string& path) {
  std::lock_guard lock(mu_);
  paths_.erase(path);
}

std::optional<std::vector<SpillFile>> ListSpillFiles(const std::string& dir, std::string_view caller,
                                                     ReportedEntries& reported) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  std::vector<SpillFile> files;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto number = base::ParseNumber<int64_t>(name);
    std::string error;
    std::error_code type_ec;
    if (!number) {
      error = number.error();
    } else if (std::to_string(*number) != name) {
      error = "not a name the agent writes";
    } else if (!it->is_regular_file(type_ec)) {
      error = "not a regular file";
    } else {
      files.push_back({*number, std::move(name)});
      continue;
    }
    if (reported.First(it->path().string())) {
      log::ERRORF("[cache][{}] Invalid file Name: {}, err: {}\n", caller, name, error);
    }
  }
  if (ec) {
    log::ERRORF("[cache][{}] Find data dir err: open {}: {}\n", caller, dir, base::ErrorCodeText(ec));
    return std::nullopt;
  }
  return files;
}

FileStates::FileStates(base::Timer& timer) : FileStateMap(1h, 10h, timer) {}

void FileStates::ModifyFileState(const std::string& name, FileOperate operation) {
  auto entry = FileStateMap.Get(name);
  if (!entry) entry = std::make_shared<FileStateLock>();
  (*entry)->IsWriting.store(operation == FileOperate::Lock);
  FileStateMap.Set(name, *entry);  // renews the entry's hour
}

bool FileStates::GetFileState(const std::string& name) {
  auto entry = FileStateMap.Get(name);
  return entry && (*entry)->IsWriting.load();
}

SpillStore::SpillStore(base::Clock clock, base::Timer& timer) : clock_(std::move(clock)), file_states_(timer) {}

void SpillStore::Store(const std::string& dir, std::span<const metrics::MetricValue> values) {
  if (dir.empty()) {
    log::ERRORF("[cache][startToStore] no spill directory configured, {} values lost\n", values.size());
    return;
  }
  std::string name = std::to_string(storeTimeStamp);
  if (storeTimeStamp == 0 || base::UnixSecondsOf(clock_()) - storeTimeStamp > config::Current()->Resender.Splittime) {
    if (auto begun = FileToAppendTo(dir); !begun.empty()) name = std::move(begun);
  }
  AppendToFile(dir + "/" + name, values);
}

std::optional<std::vector<SpillFile>> SpillStore::ListFiles(const std::string& dir, std::string_view caller) {
  return ListSpillFiles(dir, caller, reported_);
}

std::string SpillStore::FileToAppendTo(const std::string& dir) {
  const int64_t now = base::UnixSecondsOf(clock_());
  const std::string candidate = std::to_string(now);

  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(dir, ec);  // mode 0777 before the umask
    if (ec) {
      log::ERRORF("[cache][getDataFileName] Create directory: {}, err: mkdir {}: {}\n", dir, dir, base::ErrorCodeText(ec));
      return {};
    }
  }

  const auto files = ListSpillFiles(dir, "getDataFileName", reported_);
  if (!files) return {};
  std::optional<int64_t> newest;
  for (const auto& file : *files) newest = std::max(newest.value_or(file.number), file.number);
  // A directory holding only foreign entries is treated as empty, so the
  // batch goes to a new file instead of a stale name that retention would
  // delete unread.
  if (newest && now - *newest <= config::Current()->Resender.Splittime) return std::to_string(*newest);

  // Never truncate: a file of this name can only hold spilled values.
  const std::string path = dir + "/" + candidate;
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    log::ERRORF("[cache][getDataFileName] Create file {} err: {}\n", path, PathError("open", path, errno));
    return {};
  }
  storeTimeStamp = now;
  return candidate;
}

void SpillStore::AppendToFile(const std::string& path, std::span<const metrics::MetricValue> values) {
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  struct Writing {
    FileStates& states;
    const std::string& name;
    ~Writing() {
      if (!name.empty()) states.ModifyFileState(name, FileOperate::UnLock);
    }
  } writing{file_states_, name};
  if (!name.empty()) file_states_.ModifyFileState(name, FileOperate::Lock);

  // The directory may be missing when the file name was taken over from the
  // other spill directory; without it the batch would be lost.
  if (slash != std::string::npos && slash > 0) {
    std::error_code ignored;  // a failure shows as the open error below
    fs::create_directories(path.substr(0, slash), ignored);
  }

  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    log::ERRORF("[cache][storeThroughBuff] failed to open write file: {}, {} values lost\n",
                PathError("open", path, errno), values.size());
    return;
  }
  LineAppender out(fd.get(), path);
  for (const auto& value : values) out.Add(SpillLine(value));
  out.Flush();
  if (!out.error().empty()) {
    log::ERRORF("[cache][storeThroughBuff] Write data error: {}, {} values lost\n", out.error(), out.lost());
  }
}

}  // namespace agent::pipeline
