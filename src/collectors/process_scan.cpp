/*
 * Scans the process table under a given root for three separate results: the task total as a share
 * of pid_max, process counts per state letter, and the pids whose command line fits a monitored
 * entry. The matching takes its pid list from the caller, reads one command line at a time and
 * leaves the verdict to MatchesMonitored. Nothing is kept between calls. Failures come back as
 * error text, while some unreadable processes are only logged and skipped.
 */
#include "collectors/process_scan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "host/process.h"
#include "log/log.h"

namespace agent::collectors {
namespace {

// The last element of a slash-separated path: trailing slashes ignored, "/"
// for a path of slashes only, "." for an empty one.
std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  // "/usr/sbin/nginx/" has become "/usr/sbin/nginx" by now and gives "nginx"; a path without a
  // slash is returned whole. The result is a view into the argument and must not outlive it.
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Lists in the default text form: elements between brackets, blank-separated.
std::string ListText(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

}  // namespace

std::expected<ProcessShare, std::string> ProcessPercentThread(std::string_view root) {
  auto pid_max = host::ReadPidMax(root);
  if (!pid_max) return std::unexpected(std::move(pid_max.error()));
  auto count = host::CountTasks(root);
  if (!count) return std::unexpected(std::move(count.error()));
  const auto tasks = static_cast<double>(*count);
  // The count is already a double, so fractions survive: 8192 tasks with a pid_max of 32768 give
  // 25. A pid_max of 0 gives 0 instead of a division by zero.
  return ProcessShare{tasks, *pid_max > 0 ? tasks * 100 / *pid_max : 0};
}

std::expected<std::map<char, double>, std::string> CountProcessStates(std::string_view root) {
  auto pids = host::ListPids(root);
  if (!pids) return std::unexpected(std::move(pids.error()));
  std::map<char, double> counts;
  for (const int32_t pid : *pids) {
    auto status = host::ReadPidStatus(root, pid);
    // Tested before the state, so a kernel thread without a state is not logged as an error.
    if (status && status->Ppid == 2) {
      log::DEBUGF("[processStatus] kernel process {{\"pid\":{}}}", pid);
      continue;
    }
    if (!status || status->State.empty()) {
      log::ERRORF("[processStatus] get process status failed, err: {}", status ? "empty state" : status.error());
      continue;
    }
    ++counts[status->State[0]];
  }
  return counts;
}

bool MatchesMonitored(std::vector<std::string> cmdline, std::string_view name, int32_t type, int32_t pid) {
  if (cmdline.empty()) return false;
  // A lone argument "postgres -D /data" becomes "postgres", "-D", "/data", so both match types see
  // a program and its arguments. Two blanks in a row leave an empty element between them.
  if (cmdline.size() == 1) {
    std::vector<std::string> parts;
    std::string_view whole = cmdline[0];
    for (std::size_t blank; (blank = whole.find(' ')) != std::string_view::npos; whole.remove_prefix(blank + 1)) {
      parts.emplace_back(whole.substr(0, blank));
    }
    parts.emplace_back(whole);
    if (parts.size() > 1) cmdline = std::move(parts);
  }
  const std::vector<std::string> args(cmdline.begin() + 1, cmdline.end());
  if (log::CurrentLevel() <= log::kDebug) {  // spares the list texts on every process otherwise
    log::DEBUGF("getInfoByProcName pid:{}, cmdline:{}, cmd:{}, arg:{}", pid, ListText(cmdline), cmdline[0],
                ListText(args));
  }
  if (type == 1) {
    const std::string_view target = BaseName(cmdline[0]);
    log::DEBUG("getInfoByProcName cmd target", target);
    return target == name;
  }
  // Joining first lets a name span arguments: "-c app" is found in "-c", "app.conf". A command
  // line without arguments does not match this type.
  if (type == 2 && cmdline.size() >= 2) {
    const std::string target = fmt::format("{}", fmt::join(args, " "));
    log::DEBUG("getInfoByProcName arg target", target);
    return target.find(name) != std::string::npos;
  }
  return false;
}

std::expected<std::vector<int32_t>, std::string> FindMonitoredPids(std::string_view root,
                                                                   const std::vector<int32_t>& pids,
                                                                   std::string_view name, int32_t type) {
  std::vector<int32_t> matches;
  for (const int32_t pid : pids) {
    auto cmdline = host::ReadCmdline(root, pid);
    if (!cmdline) {
      // Returning here drops the matches found so far, so the caller cannot mistake a partial list
      // for a complete one.
      if (!host::IsVanished(cmdline.error())) return std::unexpected(std::move(cmdline.error()));
      log::ERRORF("[funcs][getInfoByProcName] failed: {}\n", cmdline.error());
      continue;
    }
    if (MatchesMonitored(std::move(*cmdline), name, type, pid)) matches.push_back(pid);
  }
  return matches;
}

}  // namespace agent::collectors
