// Run-queue load averages, from /proc/loadavg read afresh on every pass.
#pragma once

#include <string_view>

#include "metrics/metric_value.h"

namespace agent::collectors {

// Three values, no tags: the 1, 5 and 15 minute averages (one decimal on the
// wire, full precision in the load gauges). nullopt (logged) when the file
// cannot be read or parsed.
metrics::CollectResult LoadAvgMetrics(std::string_view root = "/");

}  // namespace agent::collectors
