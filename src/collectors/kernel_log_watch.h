// The kernel-log watch: follows the system log, matches each kernel line
// against the keyword rules and counts the matches for the collector.
//
// A record file keeps the last kernel line handled, rewritten after each one,
// so that a restart does not report old lines again. At every (re)open of the
// log the lines to skip are worked out from it:
//   - first open: up to and including the recorded line when the file holds
//     it; none when a record exists but is not in the file (the log was
//     rotated while the agent was stopped, so every line is new); every line
//     already there when there is no record (the first start);
//   - reopen after a rotation: up to the recorded line when the new file
//     holds it; otherwise none, since the new file holds only new lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "collectors/kernel_log_rules.h"
#include "config/config.h"
#include "host/tail_follower.h"

namespace agent::collectors {

// Matches since the collector's last pass, counted per rule Name, so memory
// stays bounded by the rules however many lines match.
class KernelLogAlarm {
 public:
  void Append(const std::string& name);

  // Everything counted so far; the counts start again from nothing.
  std::map<std::string, uint64_t, std::less<>> Take();

 private:
  std::mutex mutex_;
  std::map<std::string, uint64_t, std::less<>> counts_;  // guarded by mutex_
};

// The whole record file. An empty file is logged and read as "".
[[nodiscard]] std::expected<std::string, std::string> ReadRecord(const std::filesystem::path& path);

// Replaces the record file's content with `text` (created with mode 0644).
[[nodiscard]] std::expected<void, std::string> WriteRecord(const std::filesystem::path& path, std::string_view text);

// The files of the watch: the followed log, collector.klog_file or
// "/var/log/messages" when empty, and the record, "kernel.record" in the log
// directory.
struct KernelLogFiles {
  std::filesystem::path messages;
  std::filesystem::path record;
};
KernelLogFiles KernelLogFilesOf(const config::GlobalConfig& cfg);

class KernelLogWatch {
 public:
  // `messages` is the followed log, `record` the record file.
  KernelLogWatch(std::filesystem::path messages, std::filesystem::path record, const KlogRules& rules,
                 KernelLogAlarm& alarm);

  // Handles one line delivered by the follower.
  void Handle(const host::TailLine& line);

  // Task body: waits for the rules to be ready, testing every `poll`, then
  // follows the log until `stop`; returns early, logged, when the log's
  // directory cannot be watched.
  void Run(std::stop_token stop, std::chrono::milliseconds poll = std::chrono::seconds(3));

 private:
  uint64_t LinesToSkip(bool reopened) const;

  std::filesystem::path messages_;
  std::filesystem::path record_;
  const KlogRules& rules_;
  KernelLogAlarm& alarm_;
  uint64_t skip_ = 0;
};

}  // namespace agent::collectors
