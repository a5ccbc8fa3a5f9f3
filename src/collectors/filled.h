// Size of the spill directory of undelivered batches.
#pragma once

#include <string>
#include <string_view>

#include "collectors/context.h"
#include "metrics/collector.h"

namespace agent::collectors {

// Whole MiB (rounded down) under `dir` as du counts them; 0 when the
// directory does not exist or du's answer is not one number (du prints a
// line per subdirectory, and the spill directory has none).
double SpillVolumeMiB(const std::string& dir);

class FilledDataCollector final : public metrics::Collector {
 public:
  explicit FilledDataCollector(const CollectorContext&) {}

  std::string_view Name() const override { return "FilledDataMetrics"; }

  // "sys.host.filled.data.volume" of resend.datadir as configured at this
  // pass: always one value.
  metrics::CollectResult Collect() override;
};

}  // namespace agent::collectors
