// Scans of the process table: task count, state counts, and the processes
// that match a monitored entry.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace agent::collectors {

struct ProcessShare {
  double Count = 0;        // tasks (threads) of all processes
  double UsedPercent = 0;  // Count * 100 / pid_max
};

// Any process that ends during the scan fails the whole count.
[[nodiscard]] std::expected<ProcessShare, std::string> ProcessPercentThread(std::string_view root = "/");

// Processes per state letter. Kernel threads (parent pid 2) are left out;
// a process whose state cannot be read is logged and left out.
[[nodiscard]] std::expected<std::map<char, double>, std::string> CountProcessStates(std::string_view root = "/");

// Whether a command line matches a monitored entry: type 1 ("cmd") when the
// last path element of the program equals `name`, type 2 ("arg") when the
// arguments joined by blanks contain `name`. A single argument that holds
// blanks (a process that rewrote its arguments) is split at each blank.
bool MatchesMonitored(std::vector<std::string> cmdline, std::string_view name, int32_t type, int32_t pid = 0);

// The pids of `pids` (in order) whose command line matches. A process that
// vanished is logged and skipped; any other read failure fails the match.
[[nodiscard]] std::expected<std::vector<int32_t>, std::string> FindMonitoredPids(std::string_view root,
                                                                                 const std::vector<int32_t>& pids,
                                                                                 std::string_view name, int32_t type);

}  // namespace agent::collectors
