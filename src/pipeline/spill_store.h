// Spill files: where the batch sender puts the batches it cannot deliver.
//
// Each spill directory (resend.datadir for the main transfer,
// resend.datadirgray for the gray one) holds files named by the Unix second
// at which they were begun. One line per value: its JSON form, or an empty
// line for a value that has none (a Value that is not finite). The writer
// appends to a file while it is at most resend.splittime seconds old; the
// resend tasks (pipeline/resend.h) take it once it is older and no write to it
// is in progress, which FileStates records.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/expiring_map.h"
#include "base/ticker.h"
#include "metrics/metric_value.h"
#include "pipeline/spill_sink.h"

namespace agent::pipeline {

enum class FileOperate : bool { UnLock = false, Lock = true };

// The writing flag of one spill file name. The map's entry is shared, so the
// flag is read without any lock.
struct FileStateLock {
  std::atomic<bool> IsWriting{false};
};

// Which spill files are being written, by bare file name: a main and a gray
// file of the same name share one flag. An entry lives one hour after it was
// last set; expired entries are purged every ten hours. Thread-safe.
class FileStates {
 public:
  explicit FileStates(base::Timer& timer = base::RealTimer());

  void ModifyFileState(const std::string& name, FileOperate operation);
  // False when the name has no (unexpired) entry.
  bool GetFileState(const std::string& name);

 private:
  base::ExpiringMap<std::string, std::shared_ptr<FileStateLock>> FileStateMap;
};

// Spill-directory entries already reported as foreign or unreadable, by
// path, so that each is logged once rather than at every pass. Thread-safe.
class ReportedEntries {
 public:
  // True the first time for `path`, until Forget(path).
  bool First(const std::string& path);
  void Forget(const std::string& path);

 private:
  std::mutex mu_;
  std::set<std::string> paths_;  // guarded by mu_
};

// The text of a failed file operation, e.g. "open /x/1: no such file or
// directory".
std::string PathError(std::string_view op, std::string_view path, int err);

// A spill file: its name and the number it reads as.
struct SpillFile {
  int64_t number = 0;
  std::string name;
};

// The spill files of `dir`, in directory order: the regular files whose name
// is a number written the way the writer names files ("0179" and "+5" are
// not). Every other entry is foreign: logged once as "[cache][<caller>]
// Invalid file Name: ..." and left alone. A directory that cannot be listed
// is logged as "[cache][<caller>] Find data dir err: ..." and gives nullopt.
std::optional<std::vector<SpillFile>> ListSpillFiles(const std::string& dir, std::string_view caller,
                                                     ReportedEntries& reported);

// The spill writer. One per process, shared by both spill directories: the
// name of the file begun last is shared too, so a spill to one directory
// soon after a file was begun in the other goes to a file of the same name.
class SpillStore final : public SpillSink {
 public:
  // `clock` gives the Unix time that names and ages files; `timer` runs the
  // expiry of the writing flags.
  explicit SpillStore(base::Clock clock = base::SystemClock(), base::Timer& timer = base::RealTimer());
  SpillStore(const SpillStore&) = delete;
  SpillStore& operator=(const SpillStore&) = delete;

  // Appends `values` to the current spill file of `dir` (startToStore). The
  // batch sender calls it with its batch lock held; calls must not overlap.
  // Without a directory (`dir` empty) nothing is written: the values are
  // logged as lost.
  void Store(const std::string& dir, std::span<const metrics::MetricValue> values) override;

  // The file of `dir` to append to when the last one begun may be too old:
  // the newest file while it is at most resend.splittime seconds old, else a
  // new file named by the current second. Empty on failure (logged).
  std::string FileToAppendTo(const std::string& dir);

  // Appends `values` to the file `path`, one whole line each, marking the
  // file as being written meanwhile. A write that fails (a full disk) is cut
  // back to the last whole line and logged once with the number of values
  // lost, so that the log accounts for every value.
  void AppendToFile(const std::string& path, std::span<const metrics::MetricValue> values);

  // What the resend tasks ask of the spill files:
  // the spill files of `dir` (ListSpillFiles, entries reported once);
  [[nodiscard]] std::optional<std::vector<SpillFile>> ListFiles(const std::string& dir, std::string_view caller);
  // whether a write to the file `name` is under way;
  bool IsBeingWritten(const std::string& name) { return file_states_.GetFileState(name); }
  // true the first time a failure of `path` is to be logged, until Forget;
  bool ReportOnce(const std::string& path) { return reported_.First(path); }
  // `path` is gone: a file of that name later is reported afresh.
  void Forget(const std::string& path) { reported_.Forget(path); }

  FileStates& file_states() { return file_states_; }

 private:
  base::Clock clock_;
  FileStates file_states_;
  ReportedEntries reported_;
  // Name of the spill file begun last, in either directory; 0 before the
  // first. Guarded by the caller's batch lock (see Store).
  int64_t storeTimeStamp = 0;
};

}  // namespace agent::pipeline
