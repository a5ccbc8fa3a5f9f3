// Run-queue load averages, from /proc/loadavg read afresh on every pass.
#pragma once

#include <string>
#include <string_view>

#include "collectors/context.h"
#include "metrics/collector.h"
#include "metrics/reporter.h"

namespace agent::collectors {

class LoadCollector final : public metrics::Collector {
 public:
  explicit LoadCollector(const CollectorContext& ctx);

  std::string_view Name() const override { return "LoadAvgMetrics"; }

  // Three values, no tags: the 1, 5 and 15 minute averages (one decimal on
  // the wire, full precision in the load gauges). Fails when the file cannot
  // be read or parsed; the gauges then keep their values.
  metrics::CollectResult Collect() override;

 private:
  const std::string root_;
  metrics::Reporter reporter_;
};

}  // namespace agent::collectors
