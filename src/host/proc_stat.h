// Counters of /proc/stat: per-CPU time and the scheduler totals.
//
// ParseProcStat turns the file's text into a ProcStat; CurrentProcStat reads
// <root>/proc/stat and parses it. A number that does not convert is logged
// and left out of its line; the rest of the line still counts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace agent::host {

// One "cpu" line, in clock ticks since boot.
struct CpuUsage {
  uint64_t User = 0;     // 1st number
  uint64_t Nice = 0;     // 2nd
  uint64_t System = 0;   // 3rd
  uint64_t Idle = 0;     // 4th
  uint64_t Iowait = 0;   // 5th
  uint64_t Irq = 0;      // 6th
  uint64_t SoftIrq = 0;  // 7th
  uint64_t Steal = 0;    // 8th
  uint64_t Guest = 0;    // 9th
  // Every number of the line but the 9th: guest time is already counted in
  // user time, while guest-nice (10th) and later columns are not.
  uint64_t Total = 0;

  bool operator==(const CpuUsage&) const = default;
};

struct ProcStat {
  // "cpu" (the whole host), then "cpu0", "cpu1", ..., ordered by name.
  std::map<std::string, CpuUsage, std::less<>> Cpus;
  uint64_t Ctxt = 0;
  uint64_t Processes = 0;
  uint64_t ProcsRunning = 0;
  uint64_t ProcsBlocked = 0;

  bool operator==(const ProcStat&) const = default;
};

// Largest /proc/stat accepted; the per-interrupt line of a big host is long.
inline constexpr std::size_t kProcStatLimit = 4 << 20;

ProcStat ParseProcStat(std::string_view text);

// Reads and parses <root>/proc/stat; logs and returns a read failure.
[[nodiscard]] std::expected<ProcStat, std::string> CurrentProcStat(std::string_view root = "/");

}  // namespace agent::host
