/*
 * Follows a log file and counts the kernel lines that match a keyword rule. Run waits for the
 * first rule list, then the follower passes each line to Handle. The first line of an opened file
 * sets how many lines to skip, worked out from the record file. A kernel line past that number is
 * matched, counted in the alarm on a hit, and then written to the record. The alarm's counts are
 * emptied by Take, and a mutex guards them.
 */
#include "collectors/kernel_log_watch.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "base/ticker.h"
#include "base/unique_fd.h"
#include "host/kernel_log_line.h"
#include "host/read_file.h"
#include "log/log.h"

namespace agent::collectors {
namespace {

constexpr const char* kDefaultMessages = "/var/log/messages";

}  // namespace

KernelLogFiles KernelLogFilesOf(const config::GlobalConfig& cfg) {
  const std::string& messages = cfg.Collector.KlogFile;
  return {.messages = messages.empty() ? kDefaultMessages : messages,
          .record = std::filesystem::path(log::LogDir(cfg.Log.Logdir)) / "kernel.record"};
}

void KernelLogAlarm::Append(const std::string& name) {
  const std::lock_guard lock(mutex_);
  ++counts_[name];
}

std::map<std::string, uint64_t, std::less<>> KernelLogAlarm::Take() {
  const std::lock_guard lock(mutex_);
  // Swapping under the lock puts each match in exactly one Take, this one or a later one.
  return std::exchange(counts_, {});
}

std::expected<std::string, std::string> ReadRecord(const std::filesystem::path& path) {
  // The record is one line, cut like the follower's lines.
  auto text = host::ReadFileCapped(path, host::kMaxLogLine);
  if (!text) {
    log::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: {}\n", text.error());
    return text;
  }
  if (text->empty())
    log::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: {}\n", "empty file");
  return text;
}

std::expected<void, std::string> WriteRecord(const std::filesystem::path& path, std::string_view text) {
  // Written over and then cut to its new length rather than opened with
  // O_TRUNC: file systems flush a file truncated to nothing when it is
  // closed, which would cost a disk write per kernel line.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(fmt::format("open {}: {}", path.string(), base::ErrnoText(errno)));
  // Reads errno, so it has to be called straight after the failing system call.
  const auto fail = [&](std::string_view what) -> std::expected<void, std::string> {
    std::string error = fmt::format("{} {}: {}", what, path.string(), base::ErrnoText(errno));
    log::ERRORF("[sys][WriteDataToFile]Write data to file failed,error: {}\n", error);
    return std::unexpected(std::move(error));
  };
  off_t at = 0;
  // pwrite may take only part of the text. The loop goes on from `at`, which ends as the full
  // length.
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::pwrite(fd.get(), rest.data(), rest.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    rest.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  // A 50-byte line written over an 80-byte record leaves 30 old bytes at the end, which are cut
  // off here.
  if (::ftruncate(fd.get(), at) != 0) return fail("truncate");
  return {};
}

KernelLogWatch::KernelLogWatch(std::filesystem::path messages, std::filesystem::path record, const KlogRules& rules,
                               KernelLogAlarm& alarm)
    : messages_(std::move(messages)), record_(std::move(record)), rules_(rules), alarm_(alarm) {}

uint64_t KernelLogWatch::LinesToSkip(bool reopened) const {
  log::INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen\n");
  const auto recorded = ReadRecord(record_);
  if (!recorded) {
    log::ERRORF("[sys][CollectKernelLog] Read kernel.record failed,error: {}\n", recorded.error());
    const uint64_t skip = reopened ? 0 : host::CountLines(messages_);
    log::INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen, not found kernel.record file offset: {}\n",
               skip);
    return skip;
  }
  if (const uint64_t at = host::FindLine(messages_, *recorded); at != 0) {
    log::INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen, found [{}] in messages offset: {}\n", *recorded,
               at);
    return at;
  }
  // Not in the file: it was rotated since the line was handled (also while
  // the agent was stopped), and all it holds is new.
  const uint64_t skip = 0;
  log::INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen, not found [{}] in messages offset: {}\n",
             *recorded, skip);
  return skip;
}

void KernelLogWatch::Handle(const host::TailLine& line) {
  if (line.number == 1) skip_ = LinesToSkip(line.reopened);
  if (line.number <= skip_) return;
  const auto info = host::AnalysisKlogString(line.text);
  // A line that does not parse as a kernel line is neither matched nor recorded.
  if (!info) return;
  if (const KlogConf* rule = rules_.Current()->Match(info->message)) {
    log::DEBUGF("[sys][CollectKernelLog] match success update alarm,{}\n", line.text);
    alarm_.Append(rule->Name);
  }
  // Recorded whether or not a rule matched, so a restart goes on after the last kernel line and
  // not after the last match. A failed write is only logged, and the next kernel line writes
  // again.
  if (auto written = WriteRecord(record_, line.text); !written) {
    log::ERRORF("[sys][CollectKernelLog] Save log time failed,error: {}\n", written.error());
  }
}

void KernelLogWatch::Run(std::stop_token stop, std::chrono::milliseconds poll) {
  // Until the first Replace the rule list is empty: lines handled now would match nothing, yet
  // still move the record past them.
  while (!rules_.Ready()) {
    if (!base::SleepFor(stop, poll)) return;
  }
  log::INFOF("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  host::TailFollower follower(messages_);
  auto followed = follower.Follow(stop, [this](const host::TailLine& line) { Handle(line); });
  if (!followed) log::ERRORF("[sys][CollectKernelLog] Tail file, error: {}\n", followed.error());
}

}  // namespace agent::collectors
