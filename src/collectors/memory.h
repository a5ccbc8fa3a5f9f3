// Memory and swap use, from /proc/meminfo read afresh on every pass.
#pragma once

#include <string>
#include <string_view>

#include "collectors/context.h"
#include "metrics/collector.h"
#include "metrics/reporter.h"

namespace agent::collectors {

class MemoryCollector final : public metrics::Collector {
 public:
  explicit MemoryCollector(const CollectorContext& ctx);

  std::string_view Name() const override { return "MemMetrics"; }

  // Eight values in KiB and percent, no tags: memory used, free, swap used,
  // swap free, free percent, used percent, swap free percent, swap used
  // percent. Free memory is MemAvailable, or MemFree + Buffers + Cached on
  // kernels without it. Fails when the file cannot be read.
  //
  // The four memory gauges appear on the first successful pass, so the
  // exposition carries them only once there is something to show.
  metrics::CollectResult Collect() override;

 private:
  const std::string root_;
  metrics::Reporter reporter_;
};

}  // namespace agent::collectors
