// The five busiest processes, from "top -b", with their open descriptors.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "host/command.h"

namespace agent::host {

struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;  // top's command name, the full name when top cut it
  std::string User;
  double Cpu = 0;   // %CPU
  double Mem = 0;   // %MEM
  double File = 0;  // entries of the fd directory, "." and ".." included

  bool operator==(const TopUsage&) const = default;
};

// Runs "top -bn1|head -20" and, for each of the first five process rows
// that is not top itself, "ls -f /proc/<pid>/fd/|wc -l", each with a 5-second
// limit. A row whose descriptor count fails or whose numbers do not convert
// is logged and left out. A time-out of the top command gives no rows; its
// failure is returned.
[[nodiscard]] std::expected<std::vector<TopUsage>, std::string> Top(const CommandRunner& run = ShellRunner());

// `name` as top printed it, or, when top cut it (a trailing "+"), the Name
// line of /proc/<pid>/status; `name` unchanged when that lookup fails.
std::string PostProcessName(const CommandRunner& run, const std::string& name, uint32_t pid);

}  // namespace agent::host
