/*
 * Fills the CPU history that the collectors read: one entry point covers the agent itself and its
 * updater, the other the monitored processes. Measurements run one after another and each can
 * block for a full window, so the time taken grows with the number of matching processes.
 */
#include "collectors/process_samplers.h"

#include <unistd.h>

#include <algorithm>

#include "base/parse.h"
#include "host/command.h"
#include "host/command_output.h"
#include "log/log.h"

namespace agent::collectors {
namespace {

void MeasureAndStore(ProcessCpuHistory& history, std::string_view root, int32_t pid, base::Timer& timer,
                     std::stop_token stop) {
  // Clamps negative results to 0. The 0 of a failed measurement is stored too, replacing the pid's
  // earlier value.
  history.Add(pid, std::max(0.0, MeasureCpuPercent(root, pid, timer, std::move(stop))));
}

}  // namespace

std::expected<std::string, std::string> GetUpdaterPid() {
  const host::CommandRun run =
      host::RunProgram({"pgrep", "-f", "agent-update/bin/agent-update"}, host::kCollectorCmdTimeout);
  // pgrep ends with status 1 when nothing matches: the output decides.
  if (run.timed_out) return std::unexpected("pgrep timed out");
  return host::ParsePgrepPid(run.output);
}

void UpdateProcessStat(ProcessCpuHistory& history, base::Timer& timer, std::stop_token stop,
                       const UpdaterLookup& updater, std::string_view root) {
  MeasureAndStore(history, root, ::getpid(), timer, stop);
  // Avoids starting the updater lookup after a stop during the first window.
  if (stop.stop_requested()) return;
  const auto pid_text = updater();
  if (!pid_text) return;
  const auto pid = base::ParseNumber<int32_t>(*pid_text);
  if (!pid) return;
  MeasureAndStore(history, root, *pid, timer, stop);
}

void UpdateCommonProcessStat(ProcessCpuHistory& history, const MonitorLists& lists, base::Timer& timer,
                             std::stop_token stop, std::string_view root) {
  const auto targets = lists.Snapshot();
  if (targets->Processes.empty()) return;
  const auto ps = host::GetCmdOutBytes("ps aux");
  if (!ps) return;
  for (const auto& target : targets->Processes) {
    for (const std::string_view line : host::LinesContaining(*ps, target.processname())) {
      // Checked per line, so a stop waits for no further measurement.
      if (stop.stop_requested()) return;
      const auto pid = host::ParsePsPid(line);
      if (!pid) {
        // An empty error marks a line that is skipped without logging.
        if (!pid.error().empty()) log::ERROR("[funcs][ProcessMetrics] strconv.Atoi failed:", pid.error());
        continue;
      }
      MeasureAndStore(history, root, *pid, timer, stop);
    }
  }
}

}  // namespace agent::collectors
