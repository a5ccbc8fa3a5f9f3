/*
 * Puts the agent's process into its own CPU cgroup. StartCGroup drives the work: after a delay it
 * has FindCGroupsMountPoint derive the paths from the mount table, sets the CPU share, then writes
 * the process id. The first failure ends the sequence, and it is logged rather than returned to
 * the caller. SetCGroupSwitch stands apart and only records the kernel release.
 */
#include "cgroup/cgroup.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "host/read_file.h"
#include "host/text.h"
#include "log/log.h"

namespace agent::cgroup {
namespace {

constexpr std::size_t kMountsLimit = 4 << 20;

// Replaces the content of `path` with `text`, creating it with `mode`.
std::expected<void, std::string> WriteFile(const std::string& path, std::string_view text, mode_t mode) {
  // O_CREAT makes a missing file but not a missing directory, so without the agent's cgroup
  // directory the failure shows up here, at open.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  // One write may take only part of the text, so the part taken is dropped from the front until
  // nothing is left; an interrupted call is repeated.
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("write {}: {}", path, base::ErrnoText(errno)));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The words of `line` split at every single blank, empty words kept.
std::vector<std::string_view> SplitBlanks(std::string_view line) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t blank = line.find(' ');
    // Without a further blank the count is npos, which substr takes as the whole rest: "a  b"
    // gives "a", "" and "b".
    parts.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) return parts;
    line.remove_prefix(blank + 1);
  }
}

}  // namespace

void SetCGroupSwitch(host::KernelRelease& release) {
  struct utsname info {};
  if (::uname(&info) != 0) {
    log::ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: {}\n", base::ErrnoText(errno));
    return;
  }
  release.Set(std::string(info.release, ::strnlen(info.release, sizeof info.release)));
}

std::expected<CGroupPaths, std::string> FindCGroupsMountPoint(std::string_view root) {
  auto text = host::ReadFileCapped(host::UnderRoot(root, "proc/self/mounts"), kMountsLimit);
  if (!text) {
    log::ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:", text.error());
    return std::unexpected(std::move(text.error()));
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto parts = SplitBlanks(host::NextLine(rest));
    // The third field of a mount line is the file system type. The match is exact, so "cgroup2"
    // lines are passed over, as are lines too short to have a type.
    if (parts.size() < 3 || parts[2] != "cgroup") continue;
    const std::string_view point = parts[1];
    // Cuts the controller's own directory off the mount point: "/sys/fs/cgroup/memory" leaves
    // "/sys/fs/cgroup", to which "cpu/tellurix3_agent" is added below.
    const std::size_t slash = point.rfind('/');
    const std::string_view cgroup_root = slash == std::string_view::npos ? std::string_view() : point.substr(0, slash);
    CGroupPaths paths;
    paths.CGroupDirArmCpu =
        (host::UnderRoot(root, cgroup_root.substr(cgroup_root.starts_with('/') ? 1 : 0)) / "cpu/tellurix3_agent")
            .string();
    paths.CGroupDirArmCpuShare = paths.CGroupDirArmCpu + "/cpu.shares";
    return paths;
  }
  return std::unexpected("cgroup arm is not mount");
}

void StartCGroup(const CGroupOptions& options) {
  std::this_thread::sleep_for(options.delay);
  auto paths = FindCGroupsMountPoint(options.root);
  if (!paths) {
    log::ERROR("[cgroup][StartCGroup] start cgroup failed,", paths.error());
    return;
  }
  const int pid = options.pid != 0 ? options.pid : ::getpid();
  std::ostream& out = options.out ? *options.out : std::cout;
  out << paths->CGroupDirArmCpuShare << std::endl;
  // The share is set before the process moves in, so a failure here leaves the process in the
  // cgroup it was in.
  if (auto written = WriteFile(paths->CGroupDirArmCpuShare, kCpuShares, 0755); !written) {
    log::ERROR("[cgroup][StartCGroup] failed to set cgroups cpu.shares,", written.error());
    return;
  }
  const std::string id = std::to_string(pid);
  out << "add " << id << std::endl;
  // cgroup.procs moves every thread of the process; tasks would move only
  // the one named, and the agent runs many by now.
  if (auto written = WriteFile(paths->CGroupDirArmCpu + "/cgroup.procs", id, 0644); !written) {
    log::ERROR("[cgroup][AddTask] failed to add cpu tasks,", written.error());
  }
}

}  // namespace agent::cgroup
