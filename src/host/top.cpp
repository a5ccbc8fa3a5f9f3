/*
 * Builds the process table from shell commands run one after another through the caller's
 * CommandRunner. Each row with a valid pid leads to a second command that counts descriptors, and
 * a name ending in "+" to a third. A run reports a time-out and an error separately, so both are
 * tested before its output is used.
 */
#include "host/top.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/parse.h"
#include "host/command_output.h"
#include "host/text.h"
#include "log/log.h"

namespace agent::host {

std::expected<std::vector<TopUsage>, std::string> Top(const CommandRunner& run) {
  const std::string command = "top -bn1|head -20";
  const CommandRun top = run(command, kCollectorCmdTimeout);
  if (top.timed_out) log::ERRORF("[sys][Top] exec cmd:{} timeout, killed", command);
  if (!top.error.empty()) {
    log::ERRORF("[sys][Top] exec cmd:{} failed, error:{}", command, top.error);
    return std::unexpected(top.error);
  }
  std::vector<TopUsage> usages;
  // Tested after the error, so a run that reports both returns the error; a time-out alone gives
  // an empty list.
  if (top.timed_out) return usages;
  for (const TopRow& row : ParseTopRows(top.output)) {
    // The pid is checked first: it goes into a shell command.
    const auto pid = base::ParseNumber<uint32_t>(row.Pid);
    if (!pid) {
      log::ERROR("[sys][top] strconv.ParseFloat failed:", pid.error());
      continue;
    }
    const std::string fd_command = fmt::format("ls -f /proc/{}/fd/|wc -l", *pid);
    const CommandRun fds = run(fd_command, kCollectorCmdTimeout);
    if (fds.timed_out) {
      log::ERRORF("[sys][Top] exec cmd:{} timeout, killed", fd_command);
      continue;
    }
    if (!fds.error.empty()) {
      log::ERRORF("[sys][Top] exec cmd:{} failed, error:{}", fd_command, fds.error);
      continue;
    }
    TopUsage usage{*pid, "", row.User, 0, 0, 0};
    std::string failure;
    // TrimSpace drops the line feed that wc prints, which the conversion would refuse. The first
    // word that does not convert ends the loop, and the half-filled usage is dropped.
    for (auto [word, target] :
         {std::pair{TrimSpace(fds.output), &usage.File}, std::pair{std::string_view(row.Cpu), &usage.Cpu},
          std::pair{std::string_view(row.Mem), &usage.Mem}}) {
      auto number = base::ParseNumber<double>(word);
      if (!number) {
        failure = number.error();
        break;
      }
      *target = *number;
    }
    if (!failure.empty()) {
      log::ERROR("[sys][top] strconv.ParseFloat failed:", failure);
      continue;
    }
    // Looked up last, so that a row already dropped costs no further command.
    usage.Process = PostProcessName(run, row.Command, *pid);
    usages.push_back(std::move(usage));
  }
  return usages;
}

std::string PostProcessName(const CommandRunner& run, const std::string& name, uint32_t pid) {
  if (!name.ends_with('+')) return name;
  const std::string command = fmt::format("grep 'Name:' /proc/{}/status |awk '{{print $2}}'", pid);
  const CommandRun lookup = run(command, kCollectorCmdTimeout);
  if (lookup.timed_out) {
    log::ERRORF("[sys][postProcessName] exec cmd:{} timeout, killed", command);
    return name;
  }
  if (!lookup.error.empty()) {
    log::ERRORF("[sys][postProcessName] exec cmd:{} failed, error:{}", command, lookup.error);
    return name;
  }
  std::string full = lookup.output;
  // The command's output ends in a line feed; if nothing else is left, the cut name is kept.
  std::erase(full, '\n');
  return full.empty() ? name : full;
}

}  // namespace agent::host
