// The passes of the two process CPU samplers, and the updater lookup.
#pragma once

#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/ticker.h"
#include "collectors/monitor_lists.h"
#include "collectors/process_cpu.h"

namespace agent::collectors {

// The pid of the agent's updater as printed by
// "pgrep -f agent-update/bin/agent-update" (run without a shell): "process
// not exist" when none runs, "multiple process" when several do.
[[nodiscard]] std::expected<std::string, std::string> GetUpdaterPid();

using UpdaterLookup = std::function<std::expected<std::string, std::string>()>;

// Measures the agent itself, then its updater when exactly one runs, one
// window each, and stores the percents.
void UpdateProcessStat(ProcessCpuHistory& history, base::Timer& timer, std::stop_token stop,
                       const UpdaterLookup& updater = GetUpdaterPid, std::string_view root = "/");

// Measures, one after another, every process whose "ps aux" line contains
// the name of a monitored process, and stores the percents.
void UpdateCommonProcessStat(ProcessCpuHistory& history, const MonitorLists& lists, base::Timer& timer,
                             std::stop_token stop, std::string_view root = "/");

}  // namespace agent::collectors
