// The CPU-percent history per process id.
//
// Measuring CPU use takes a window of real time, so the samplers measure and
// store here, and the collectors only read the last stored value. Entries
// are never removed: the pid space bounds the map.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/ticker.h"

namespace agent::collectors {

inline constexpr std::chrono::seconds kCpuWindow{1};

class ProcessCpuHistory {
 public:
  ProcessCpuHistory() = default;
  ProcessCpuHistory(const ProcessCpuHistory&) = delete;
  ProcessCpuHistory& operator=(const ProcessCpuHistory&) = delete;

  // Stores the last measured percent of `pid`.
  void Add(int32_t pid, double percent);

  // The last stored percent; for a pid never measured logs "[funcs]
  // [getProcessStat] Pid is not existed." and fails with
  // "[getProcessStat] GProcessCPUMap no this pid".
  [[nodiscard]] std::expected<double, std::string> Get(int32_t pid) const;

  // Every stored percent, by pid.
  std::map<int32_t, double> Snapshot() const;

 private:
  mutable std::shared_mutex mu_;  // guards percent_
  std::unordered_map<int32_t, double> percent_;
};

// CPU use of `pid` over `window` of `timer` (100 = one full CPU), read from
// <root>/proc. A pid that does not exist logs "[funcs][GetPIDCPUPercent] Get
// process error: ..." and a failed read "... Get process percent error: ...";
// both give 0, as does a stop requested during the window.
double MeasureCpuPercent(std::string_view root, int32_t pid, base::Timer& timer, std::stop_token stop,
                         base::SteadyDuration window = kCpuWindow);

}  // namespace agent::collectors
