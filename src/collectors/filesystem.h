// File-system capacity: blocks, inodes and the read-only flag of every mount
// that the collector.filesys lists select.
//
// statfs is bounded in time (see host::BoundedStatfs): a mount that does not
// answer is logged and left out of the pass, and the others are reported.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "collectors/context.h"
#include "host/bounded_statfs.h"
#include "host/filesystem.h"
#include "host/regexp_list.h"
#include "metrics/collector.h"
#include "metrics/reporter.h"

namespace agent::collectors {

inline constexpr std::chrono::seconds kStatfsLimit{5};

class DfCollector final : public metrics::Collector {
 public:
  // Mounts from the host's table (<host root>/proc/1/mounts, else the
  // agent's own <host root>/proc/mounts; which one is logged once), each
  // measured at <host root>/<mount point>, each call bounded by
  // `statfs_limit`.
  explicit DfCollector(const CollectorContext& ctx, std::chrono::milliseconds statfs_limit = kStatfsLimit,
                       host::BoundedStatfs::StatfsFn statfs_fn = host::Statfs);
  DfCollector(const DfCollector&) = delete;
  DfCollector& operator=(const DfCollector&) = delete;

  std::string_view Name() const override { return "DfMetrics"; }

  // Per mount with blocks, tagged "device=<device>,mount=<mount point>": used,
  // free (bytes), used and free percent, read-only; then, when it has inodes,
  // inodes used, free, used and free percent, and the eight gauges. Mounts
  // that fail are logged and skipped; fails when no mount yields a value
  // or the mounts table cannot be read.
  metrics::CollectResult Collect() override;

 private:
  // Logs which mount table was read, the first time and when it changes.
  void ReportSource(const host::MountSource& source);

  const std::string root_;
  metrics::Reporter reporter_;
  host::PatternCache patterns_;
  host::BoundedStatfs statfs_;
  std::optional<bool> reported_host_;  // used by Collect only
};

}  // namespace agent::collectors
