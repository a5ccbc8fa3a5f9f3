/*
 * Runs ss pipelines through the supplied runner and converts their output. Both functions log a
 * time-out first, and return the command's own error ahead of the empty time-out error.
 */
#include "host/sockets.h"

#include <fmt/format.h>

#include "base/parse.h"
#include "host/text.h"
#include "log/log.h"

namespace agent::host {

std::expected<SocketStates, std::string> SocketStatSummary(const CommandRunner& run) {
  const CommandRun ss = run(kSocketSummaryCommand, kCmdOutTimeout);
  if (ss.timed_out) log::ERRORF("[sys][SocketStatSummary] exec cmd:{} timeout, killed", kSocketSummaryCommand);
  if (!ss.error.empty()) {
    log::ERRORF("[sys][SocketStatSummary] exec cmd:{} failed, error:{}", kSocketSummaryCommand, ss.error);
    return std::unexpected(ss.error);
  }
  if (ss.timed_out) return std::unexpected(std::string());
  return ParseSocketStates(ss.output);
}

std::expected<bool, std::string> PortListening(uint32_t port, const CommandRunner& run) {
  const std::string command = fmt::format("ss -tlnua 2>/dev/null|awk '$(NF-1)~/:{}$/'|wc -l", port);
  const CommandRun ss = run(command, kCollectorCmdTimeout);
  if (ss.timed_out) log::ERRORF("[sys][PortMetrics] exec cmd:{} timeout, killed", command);
  if (!ss.error.empty()) {
    log::ERRORF("[sys][PortMetrics] exec cmd:{} failed, error:{}", command, ss.error);
    return std::unexpected(ss.error);
  }
  if (ss.timed_out) return std::unexpected(std::string());
  // wc prints the number of matches; output that is not a number counts as 0, so as not listening.
  return base::ParseNumber<double>(TrimSpace(ss.output)).value_or(0) != 0;
}

}  // namespace agent::host
