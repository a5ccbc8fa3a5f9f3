// The agent's own CPU cgroup (version 1 CPU controller).
//
// At start-up the agent records the kernel release and moves itself into
// the directory "tellurix3_agent" under the CPU controller, with
// cpu.shares 110, so that under contention it gets a small share of the
// CPU. That directory is made when the agent is installed; without it, or
// on a host with only the unified (v2) hierarchy, the failure is logged and
// the agent runs unconfined.
#pragma once

#include <chrono>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include "host/kernel_release.h"

namespace agent::cgroup {

inline constexpr std::string_view kCpuShares = "110";

// Stores the release field of uname in `release`; on failure logs and leaves
// it empty.
void SetCGroupSwitch(host::KernelRelease& release);

struct CGroupPaths {
  std::string CGroupDirArmCpu;       // <cgroup root>/cpu/tellurix3_agent
  std::string CGroupDirArmCpuShare;  // CGroupDirArmCpu + "/cpu.shares"
};

// The cgroup root is the directory holding the first mount of type "cgroup"
// in <root>/proc/self/mounts, whatever its controller; the paths are under
// `root`. Logs a read failure; "cgroup arm is not mount" without such a
// line.
[[nodiscard]] std::expected<CGroupPaths, std::string> FindCGroupsMountPoint(std::string_view root);

struct CGroupOptions {
  std::string root = "/";                 // where /proc and the cgroup tree are found
  std::chrono::milliseconds delay{2000};  // wait before entering
  int pid = 0;                            // the process to move; 0 means this one
  std::ostream* out = nullptr;            // the paths written; null means standard output
};

// Waits `delay`, then writes 110 to cpu.shares and the process id to
// cgroup.procs (which moves all its threads) in the agent's cgroup, printing the cpu.shares path and "add <pid>".
// Every failure is logged and ends the step.
void StartCGroup(const CGroupOptions& options = {});

}  // namespace agent::cgroup
