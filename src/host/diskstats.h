// Block-device counters of /proc/diskstats.
//
// The number of words on a line depends on the kernel: 14 up to 4.17, 18
// (discard counters) from 4.18 to 5.4, 20 (flush counters) from 5.5 on. A
// line is taken only when its word count is the one of the running kernel's
// release, so a layout this reader does not know is never misread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace agent::host {

// One device line; the counters after the fourteenth word are not kept.
struct DiskStats {
  int Major = 0;
  int Minor = 0;
  std::string Device{};
  uint64_t ReadRequests = 0;  // reads completed
  uint64_t ReadMerged = 0;
  uint64_t ReadSectors = 0;
  uint64_t MsecRead = 0;
  uint64_t WriteRequests = 0;  // writes completed
  uint64_t WriteMerged = 0;
  uint64_t WriteSectors = 0;
  uint64_t MsecWrite = 0;
  uint64_t IosInProgress = 0;
  uint64_t MsecTotal = 0;  // time spent doing I/O
  uint64_t MsecWeightedTotal = 0;
  base::TimePoint TS{};  // when the file was read, the same for every line of a read

  bool operator==(const DiskStats&) const = default;
};

struct KernelVersion {
  int Major = 0;
  int Minor = 0;

  // Whether a diskstats line of `fields` words has this kernel's layout;
  // logs the mismatch when not.
  bool Compare(std::size_t fields) const;
};

// Major and minor number of a release such as "5.15.0-91-generic"; what
// follows the second dot is ignored. Logs a release without a dot.
[[nodiscard]] std::expected<KernelVersion, std::string> GeneKernelVersion(std::string_view release);

// GeneKernelVersion of `release`, then Compare; false when the release does
// not parse (an empty release, before it is known, accepts nothing).
bool CheckKernelRelease(std::string_view release, std::size_t fields);

inline constexpr std::size_t kDiskStatsLimit = 4 << 20;

// The lines of devices that have been read at least once and that have the
// layout of `release`, in file order, each stamped `ts`. A number that does
// not parse fails the whole table.
[[nodiscard]] std::expected<std::vector<DiskStats>, std::string> ParseDiskStats(std::string_view text,
                                                                                std::string_view release,
                                                                                base::TimePoint ts);

// Reads <root>/proc/diskstats, stamped with the time taken before the read.
// A missing file is "<path> not exists".
[[nodiscard]] std::expected<std::vector<DiskStats>, std::string> ListDiskStats(std::string_view root,
                                                                               std::string_view release,
                                                                               const base::Clock& clock);

}  // namespace agent::host
