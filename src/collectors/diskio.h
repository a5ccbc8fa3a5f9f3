// Disk I/O rates per block device from the disk history, and the sampler
// step that feeds it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "collectors/context.h"
#include "collectors/disk_history.h"
#include "host/kernel_release.h"
#include "host/regexp_list.h"
#include "metrics/collector.h"
#include "metrics/reporter.h"

namespace agent::collectors {

// One sample of <root>/proc/diskstats into `history`, read with the layout
// of `release`; a failed read is logged and leaves the history as it was.
std::expected<void, std::string> UpdateDiskStats(std::string_view root, const host::KernelRelease& release,
                                                 DiskHistory& history, const base::Clock& clock);

class IoCollector final : public metrics::Collector {
 public:
  // Reports from the disk history of ctx.histories.
  explicit IoCollector(const CollectorContext& ctx);
  IoCollector(const IoCollector&) = delete;
  IoCollector& operator=(const IoCollector&) = delete;

  std::string_view Name() const override { return "IOStatsMetrics"; }

  // Per device that matches collector.diskstats.deviceName (white list and
  // not black list) and has two samples at least a second apart, tagged
  // "device=<name>": read and write bytes/s, read and write requests/s,
  // await, merged reads and writes/s, util; sets the five gauges. Fails when no device yields a value.
  metrics::CollectResult Collect() override;

 private:
  const DiskHistory& history_;
  metrics::Reporter reporter_;
  host::PatternCache patterns_;
};

}  // namespace agent::collectors
