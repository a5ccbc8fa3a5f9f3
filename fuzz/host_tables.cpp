// The host tables read from /proc and /sys: mounts (with the selection
// lists and the escape decoding), disk statistics, interface counters and
// link speed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "host/diskstats.h"
#include "host/filesystem.h"
#include "host/netdev.h"
#include "host/regexp_list.h"

namespace {

using namespace agent;

// The type pattern is anchored at both ends and admits ext2 to ext4, xfs, nfs, nfs4 and vfat.
// Other types need a change here before an input can get them past a matching filter.
config::FileSysConfig Lists() {
  config::FileSysConfig lists;
  lists.FileSystem.Whitelist = std::vector<std::string>{"^(ext[234]|xfs|nfs4?|vfat)$"};
  lists.MountPoint.Whitelist = std::vector<std::string>{"/"};
  lists.MountPoint.Blacklist = std::vector<std::string>{"^/proc", "^/sys"};
  lists.MountDevice.Blacklist = std::vector<std::string>{"^/dev/loop"};
  return lists;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the lists are built once per process and not again for each input; the pattern
  // cache below likewise lives on from one input to the next.
  static const config::FileSysConfig lists = Lists();
  static host::PatternCache patterns;
  static const std::vector<std::string> prefixes{"eth", "en", "bond"};
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const auto& mount : host::ParseMountPoint(text, lists, patterns)) {
    (void)host::DecodeMountEscapes(mount.MountPoint);
  }
  // The parser takes the kernel release as an argument, so the same text is tried under three of
  // them.
  for (std::string_view release : {"5.15.0-91-generic", "4.19.90", "2.6.32"}) {
    (void)host::ParseDiskStats(text, release, base::TimePoint{});
  }
  (void)host::ParseNetDev(text, prefixes);
  (void)host::ParseLinkSpeed(text);
  return 0;
}
