#include "pipeline/spill_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>
#include <system_error>

#include "backend/wire_forms.h"
#include "base/parse.h"
#include "base/unique_fd.h"
#include "config/config.h"
#include "log/log.h"

namespace agent::pipeline {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr size_t kWriteBuffer = 4096;

// Appends to a file through a fixed buffer. The first write error sticks:
// every later Write and Flush returns it, so each value that could not be
// written is reported.
class BufferedWriter {
 public:
  BufferedWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  std::expected<void, std::string> Write(std::string_view data) {
    while (error_.empty() && !data.empty()) {
      if (used_ == 0 && data.size() >= kWriteBuffer) {
        WriteOut(data);  // larger than the buffer: no point copying it first
        break;
      }
      const size_t n = std::min(kWriteBuffer - used_, data.size());
      std::copy_n(data.data(), n, buffer_ + used_);
      used_ += n;
      data.remove_prefix(n);
      if (used_ == kWriteBuffer) Drain();
    }
    if (!error_.empty()) return std::unexpected(error_);
    return {};
  }

  std::expected<void, std::string> Flush() {
    Drain();
    if (!error_.empty()) return std::unexpected(error_);
    return {};
  }

 private:
  void Drain() {
    if (error_.empty() && used_ > 0) WriteOut({buffer_, used_});
    used_ = 0;
  }

  void WriteOut(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = PathError("write", path_, errno);
        return;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  const int fd_;
  const std::string path_;
  char buffer_[kWriteBuffer];
  size_t used_ = 0;
  std::string error_;
};

// One spill line without its line feed: the JSON form, or nothing for a
// value that JSON cannot carry.
std::string SpillLine(const metrics::MetricValue& value) {
  if (!std::isfinite(value.value())) return {};
  return backend::ToJsonText(value);
}

}  // namespace

std::string PathError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, std::generic_category().message(err));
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
    log::ERRORF("[cache][{}] Find data dir err: open {}: {}\n", caller, dir, ec.message());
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
    if (auto begun = getDataFileName(dir); !begun.empty()) name = std::move(begun);
  }
  StoreThroughBuff(dir + "/" + name, values);
  spills_.Notify();
}

std::string SpillStore::getDataFileName(const std::string& dir) {
  const int64_t now = base::UnixSecondsOf(clock_());
  const std::string candidate = std::to_string(now);

  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(dir, ec);  // mode 0777 before the umask
    if (ec) {
      log::ERRORF("[cache][getDataFileName] Create directory: {}, err: mkdir {}: {}\n", dir, dir, ec.message());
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

void SpillStore::StoreThroughBuff(const std::string& path, std::span<const metrics::MetricValue> values) {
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
    log::ERRORF("[cache][storeThroughBuff] failed to open write file: {}\n", PathError("open", path, errno));
    return;
  }
  BufferedWriter out(fd.get(), path);
  bool failed = false;
  for (const auto& value : values) {
    std::string line = SpillLine(value);
    line.push_back('\n');
    if (auto written = out.Write(line); !written) {
      log::ERRORF("[cache][storeThroughBuff] Write data: {} error: {}\n", backend::ToLogText(value), written.error());
      failed = true;
    }
  }
  // What is still buffered belongs to the last values; the failure is
  // reported against the last one.
  if (auto flushed = out.Flush(); !flushed && !failed && !values.empty()) {
    log::ERRORF("[cache][storeThroughBuff] Write data: {} error: {}\n", backend::ToLogText(values.back()),
                flushed.error());
  }
}

}  // namespace agent::pipeline
