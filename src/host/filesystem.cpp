/*
 * Turns a mount table into a filtered list of mounts and works out the space and inode figures of
 * one mount. ListMountPoint reads the table and hands its text to ParseMountPoint, which passes
 * each line through the white and black lists and merges repeated devices. Entries keep the
 * table's octal escapes, so a mount point needs DecodeMountEscapes before Statfs can use it as a
 * path. BuildDeviceUsage then combines an entry with the FsStats of that path.
 */
#include "host/filesystem.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <sys/statfs.h>

#include "base/errno_text.h"
#include "base/parse.h"
#include "host/read_file.h"
#include "host/text.h"

namespace agent::host {
namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// A white list selects the line when any of its three lists matches; a black
// list drops it the same way.
bool Selected(std::string_view device, std::string_view point, std::string_view type,
              const config::FileSysConfig& lists, PatternCache& patterns) {
  const bool white = patterns.CheckRegexpList(device, Patterns(lists.MountDevice.Whitelist), true) ||
                     patterns.CheckRegexpList(point, Patterns(lists.MountPoint.Whitelist), true) ||
                     patterns.CheckRegexpList(type, Patterns(lists.FileSystem.Whitelist), true);
  if (!white) return false;
  // With false as last argument the call answers true when the black list lets the text through,
  // so all three must agree here, whereas one match is enough above.
  return patterns.CheckRegexpList(device, Patterns(lists.MountDevice.Blacklist), false) &&
         patterns.CheckRegexpList(point, Patterns(lists.MountPoint.Blacklist), false) &&
         patterns.CheckRegexpList(type, Patterns(lists.FileSystem.Blacklist), false);
}

}  // namespace

std::vector<MountEntry> ParseMountPoint(std::string_view text, const config::FileSysConfig& lists,
                                        PatternCache& patterns) {
  std::vector<MountEntry> entries;
  std::vector<std::string_view> words;
  while (!text.empty()) {
    Fields(NextLine(text), words);
    // Guards the four indexed reads below; blank lines end here too.
    if (words.size() < 4) continue;
    const std::string_view device = words[0], point = words[1], type = words[2], options = words[3];
    if (!Selected(device, point, type, lists, patterns)) continue;
    std::string read_only = options.starts_with("ro,") ? "1" : "0";
    if (device.starts_with("/dev")) {
      // The search compares the texts as the table writes them, and only among entries already
      // selected, so a line the lists dropped never lends its mount point or flag.
      auto same =
          std::find_if(entries.begin(), entries.end(), [&](const MountEntry& e) { return e.MountDevice == device; });
      if (same != entries.end()) {
        // With /dev/sda1 on /var/lib/docker and later on /data, the entry keeps its place and its
        // flag but now names /data. On equal length the earlier point stays.
        if (point.size() < same->MountPoint.size()) same->MountPoint = point;
        continue;
      }
    }
    entries.push_back({std::string(device), std::string(point), std::move(read_only)});
  }
  return entries;
}

std::expected<std::vector<MountEntry>, std::string> ListMountPoint(std::string_view root,
                                                                   const config::FileSysConfig& lists,
                                                                   PatternCache& patterns, MountSource* source) {
  MountSource read;
  auto text = ReadFileCapped(UnderRoot(root, "proc/1/mounts"), kMountsLimit);
  if (!text) {
    // The error has to be moved out before text is assigned again below, or the reason for the
    // fallback would be lost.
    read = {.host = false, .host_error = std::move(text.error())};
    text = ReadFileCapped(UnderRoot(root, "proc/mounts"), kMountsLimit);
  }
  // Filled in before the failure return, so the caller learns why the first table failed even when
  // both reads do; the returned error is then that of the second.
  if (source != nullptr) *source = std::move(read);
  if (!text) return std::unexpected(std::move(text.error()));
  return ParseMountPoint(*text, lists, patterns);
}

std::string DecodeMountEscapes(std::string_view text) {
  std::string path;
  path.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && IsOctal(text[i + 1]) && IsOctal(text[i + 2]) &&
        IsOctal(text[i + 3])) {
      // For \040 this gives 0 * 64 + 4 * 8 + 0 = 32, a blank. A backslash without three octal
      // digits after it is copied as it stands.
      const int byte = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      path.push_back(static_cast<char>(byte));
      i += 3;
      continue;
    }
    path.push_back(text[i]);
  }
  return path;
}

std::expected<FsStats, std::string> Statfs(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) {
    return std::unexpected(base::ErrnoText(errno));
  }
  return FsStats{
      .Blocks = static_cast<uint64_t>(st.f_blocks),
      .Bfree = static_cast<uint64_t>(st.f_bfree),
      .Bavail = static_cast<uint64_t>(st.f_bavail),
      .Files = static_cast<uint64_t>(st.f_files),
      .Ffree = static_cast<uint64_t>(st.f_ffree),
      .Frsize = static_cast<uint64_t>(st.f_frsize),
  };
}

DeviceUsage BuildDeviceUsage(const MountEntry& mount, const FsStats& stats) {
  DeviceUsage usage;
  usage.MountDevice = mount.MountDevice;
  usage.MountPoint = mount.MountPoint;
  // With 1000 blocks, 300 free and 250 available, used is 700 and the used share 700 * 100 / 950,
  // about 73.7 percent. The 50 reserved blocks count as neither used nor free, so BlocksUsed and
  // BlocksFree need not add up to BlocksAll.
  const uint64_t used = stats.Blocks - stats.Bfree;
  usage.BlocksAll = stats.Blocks * stats.Frsize;
  usage.BlocksUsed = used * stats.Frsize;
  usage.BlocksFree = stats.Bavail * stats.Frsize;
  usage.BlocksUsedPercent =
      stats.Blocks == 0 ? 100 : static_cast<double>(used) * 100 / static_cast<double>(used + stats.Bavail);
  usage.BlocksFreePercent = 100 - usage.BlocksUsedPercent;
  usage.InodesAll = stats.Files;
  usage.InodesFree = stats.Ffree;
  usage.InodesUsed = stats.Files - stats.Ffree;
  usage.InodesUsedPercent =
      stats.Files == 0 ? 100 : static_cast<double>(usage.InodesUsed) * 100 / static_cast<double>(stats.Files);
  usage.InodesFreePercent = 100 - usage.InodesUsedPercent;
  if (auto flag = base::ParseNumber<double>(mount.ReadOnly)) usage.ReadOnly = *flag;
  return usage;
}

}  // namespace agent::host
