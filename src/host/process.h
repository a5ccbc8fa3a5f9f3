// Per-process files of /proc: the process list, stat, status, statm,
// cmdline, the fd and task directories.
//
// Every reader takes the root of the tree ("/" on a live host, a fixture tree
// in tests) and reads through ReadFileCapped. A process may end between the
// listing and the read: the read then fails with the system's text ("No such
// file or directory", or "No such process" for a read cut short), which
// IsVanished recognises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace agent::host {

inline constexpr std::size_t kPidFileLimit = 64 << 10;  // stat, status, statm
inline constexpr std::size_t kCmdlineLimit = 1 << 20;   // beyond the kernel's argument limit

// The fields of /proc/<pid>/stat that the agent uses; times in clock ticks.
struct PidStat {
  char State = 0;
  int32_t Ppid = 0;
  uint64_t Utime = 0;      // 14th field
  uint64_t Stime = 0;      // 15th
  uint64_t StartTime = 0;  // 22nd, since boot

  bool operator==(const PidStat&) const = default;
};

// The command name in parentheses may hold blanks and parentheses itself, so
// the fields are counted from the last ")".
[[nodiscard]] std::expected<PidStat, std::string> ParsePidStat(std::string_view text);
[[nodiscard]] std::expected<PidStat, std::string> ReadPidStat(std::string_view root, int32_t pid);

// The lines "Name:", "State:" and "PPid:" of /proc/<pid>/status.
struct PidStatus {
  std::string Name;
  std::string State;  // first character of the "State:" value; empty when absent
  int32_t Ppid = -1;  // -1 when the line is absent or does not convert

  bool operator==(const PidStatus&) const = default;
};

PidStatus ParsePidStatus(std::string_view text);
[[nodiscard]] std::expected<PidStatus, std::string> ReadPidStatus(std::string_view root, int32_t pid);

// The arguments, split at NUL bytes after trailing NULs are dropped; empty
// for a kernel thread.
std::vector<std::string> ParseCmdline(std::string_view text);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> ReadCmdline(std::string_view root, int32_t pid);

// Resident pages: the second number of /proc/<pid>/statm.
[[nodiscard]] std::expected<uint64_t, std::string> ParseStatmResident(std::string_view text);
// Resident set size in bytes.
[[nodiscard]] std::expected<uint64_t, std::string> ReadRssBytes(std::string_view root, int32_t pid);

// The "btime" line of /proc/stat: boot time in Unix seconds.
[[nodiscard]] std::expected<int64_t, std::string> ParseBootTime(std::string_view proc_stat);
[[nodiscard]] std::expected<int64_t, std::string> ReadBootTime(std::string_view root = "/");

// Creation time in milliseconds since the Unix epoch.
int64_t CreateTimeMs(const PidStat& stat, int64_t boot_time, int64_t ticks_per_second);

// Process ids: the entries of <root>/proc that are all digits, in directory
// order.
[[nodiscard]] std::expected<std::vector<int32_t>, std::string> ListPids(std::string_view root = "/");

// Whether <root>/proc/<pid> exists.
bool PidExists(std::string_view root, int32_t pid);

// Entries of /proc/<pid>/fd whose link can be read.
[[nodiscard]] std::expected<std::size_t, std::string> CountOpenFiles(std::string_view root, int32_t pid);

// The thread ids under every /proc/<pid>/task. A process that ended during
// the scan (its directory gone) is left out; any other directory that cannot
// be listed fails the whole count, logged as "[sys][ProcessPercentThread]
// read file <path> error".
[[nodiscard]] std::expected<std::size_t, std::string> CountTasks(std::string_view root = "/");

// /proc/sys/kernel/pid_max, trimmed.
[[nodiscard]] std::expected<double, std::string> ReadPidMax(std::string_view root = "/");

// True for the errors of a process that ended before or during the read.
bool IsVanished(std::string_view error);

// CPU use between two samples of one process: the ticks spent over the
// elapsed seconds, as a percent of one CPU. 0 when no time passed.
double CpuPercent(const PidStat& before, const PidStat& after, double elapsed_seconds, int64_t ticks_per_second);

// The kernel's clock ticks per second.
int64_t TicksPerSecond();

}  // namespace agent::host
