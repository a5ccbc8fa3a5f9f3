/*
 * Measures CPU use as the difference between two stat reads a window apart, and keeps the latest
 * percent per pid for readers on other threads. MeasureCpuPercent blocks for the window and
 * touches no history; its caller stores the result.
 */
#include "collectors/process_cpu.h"

#include <mutex>

#include <fmt/format.h>

#include "host/process.h"
#include "log/log.h"

namespace agent::collectors {

void ProcessCpuHistory::Add(int32_t pid, double percent) {
  std::unique_lock lock(mu_);
  percent_[pid] = percent;
}

std::expected<double, std::string> ProcessCpuHistory::Get(int32_t pid) const {
  {
    std::shared_lock lock(mu_);
    // Returns from inside the inner scope, so the lock is released before the miss is logged.
    if (auto it = percent_.find(pid); it != percent_.end()) return it->second;
  }
  log::ERRORF("[funcs][getProcessStat] Pid is not existed.\n");
  return std::unexpected("[getProcessStat] GProcessCPUMap no this pid");
}

std::map<int32_t, double> ProcessCpuHistory::Snapshot() const {
  std::shared_lock lock(mu_);
  return {percent_.begin(), percent_.end()};
}

double MeasureCpuPercent(std::string_view root, int32_t pid, base::Timer& timer, std::stop_token stop,
                         base::SteadyDuration window) {
  if (!host::PidExists(root, pid)) {
    log::ERRORF("[funcs][GetPIDCPUPercent] Get process error: {} \n", "process does not exist");
    return 0;
  }
  const auto before = host::ReadPidStat(root, pid);
  const auto start = timer.Now();
  if (!before) {
    log::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: {} \n", before.error());
    return 0;
  }
  // Waits to a deadline counted from the first read; false means a stop was requested.
  if (!timer.SleepUntil(stop, start + window)) return 0;
  const auto after = host::ReadPidStat(root, pid);
  if (!after) {
    log::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: {} \n", after.error());
    return 0;
  }
  // Divides by the time that really passed: a 1 s window that woke after 1.05 s counts as 1.05.
  const double elapsed = std::chrono::duration<double>(timer.Now() - start).count();
  return host::CpuPercent(*before, *after, elapsed, host::TicksPerSecond());
}

}  // namespace agent::collectors
