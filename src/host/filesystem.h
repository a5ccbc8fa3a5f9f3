// Mounted file systems: the selection of /proc/mounts by white and black
// lists, and the capacity figures of one mount.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "host/regexp_list.h"

namespace agent::host {

// One selected mount, its texts as /proc/mounts writes them (octal escapes
// such as \040 for a blank kept).
struct MountEntry {
  std::string MountDevice{};
  std::string MountPoint{};
  std::string ReadOnly;  // "1" or "0"

  bool operator==(const MountEntry&) const = default;
};

inline constexpr std::size_t kMountsLimit = 4 << 20;

// Selects the lines of a mounts table (device, mount point, type, options,
// ...; lines of fewer than four words skipped):
// - kept only when the device, the mount point or the type matches its white
//   list (tested in that order), then dropped when one of them matches its
//   black list; with every white list empty nothing is kept;
// - read-only ("1") when the options begin with "ro,";
// - a device under /dev is listed once, with the shortest of its mount
//   points and the read-only flag of its first line; any other device once
//   per line.
// Entries come in the order in which they were first listed.
std::vector<MountEntry> ParseMountPoint(std::string_view text, const config::FileSysConfig& lists,
                                        PatternCache& patterns);

// Which mount table a listing read. The host's is that of process 1: the
// agent may run in a mount namespace of its own (a service sandbox remounts
// everything read-only there), and its own table would then report every
// file system read-only. The agent's own table is the fallback.
struct MountSource {
  bool host = true;
  std::string host_error;  // why the host's table could not be read
};

// Reads <root>/proc/1/mounts, or <root>/proc/mounts when that cannot be read,
// and selects its lines as ParseMountPoint does. `source`, when given, tells
// which table it was.
[[nodiscard]] std::expected<std::vector<MountEntry>, std::string> ListMountPoint(std::string_view root,
                                                                                 const config::FileSysConfig& lists,
                                                                                 PatternCache& patterns,
                                                                                 MountSource* source = nullptr);

// The path that a mounts-table text stands for: each backslash followed by
// three octal digits becomes the byte they give ("/mnt/a\040b" is "/mnt/a b").
std::string DecodeMountEscapes(std::string_view text);

// What statfs tells of one file system.
struct FsStats {
  uint64_t Blocks = 0;  // in fragments
  uint64_t Bfree = 0;
  uint64_t Bavail = 0;  // free to unprivileged users
  uint64_t Files = 0;
  uint64_t Ffree = 0;
  uint64_t Frsize = 0;  // fragment size in bytes
};

// statfs(2) on `path`; the error is the system's text for errno.
[[nodiscard]] std::expected<FsStats, std::string> Statfs(const std::string& path);

struct DeviceUsage {
  std::string MountDevice{};
  std::string MountPoint{};
  uint64_t BlocksAll = 0;   // bytes
  uint64_t BlocksUsed = 0;  // bytes
  uint64_t BlocksFree = 0;  // bytes available to unprivileged users
  double BlocksUsedPercent = 0;
  double BlocksFreePercent = 0;
  uint64_t InodesAll = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
  double InodesFreePercent = 0;
  double ReadOnly = 0;
};

// The capacity figures of `mount` from its statistics. The used share is
// taken of the space an unprivileged user can fill (used + available), 100
// when the file system has no blocks; likewise 100 percent of inodes used
// when it has none.
DeviceUsage BuildDeviceUsage(const MountEntry& mount, const FsStats& stats);

}  // namespace agent::host
