// The collector interface: every collector group member reports through it.
//
// A collector has a name (its entry in the group table, e.g. "CpuMetrics")
// and a Collect call that returns the values of one pass, an empty list when
// there is nothing to report this time, or the reason it failed (a whole log
// line without the level; the collection task logs it at ERROR). Collect is
// called from one collection task at a time.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "metrics/metric_value.h"

namespace agent::metrics {

using CollectResult = std::expected<MetricValues, std::string>;

// A failure without a reason of its own (nothing to report where something
// was expected): the collection task logs only that the list is missing.
inline CollectResult MissingValues() { return std::unexpected(std::string()); }

class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::string_view Name() const = 0;
  virtual CollectResult Collect() = 0;
};

}  // namespace agent::metrics
