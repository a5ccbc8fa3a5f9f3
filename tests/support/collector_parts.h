// What a collector is built from, owned by one test: a fresh gauge registry,
// statistics and histories of a host root.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "collectors/context.h"
#include "collectors/history.h"
#include "metrics/registry.h"
#include "metrics/statistics.h"

namespace agent::testing {

struct CollectorParts {
  explicit CollectorParts(std::string host_root = "/") : histories(std::move(host_root)) {}

  collectors::CollectorContext Context() {
    return {.host_root = histories.host_root, .gauges = gauges, .stats = stats, .histories = histories};
  }
  metrics::GaugeFamily& GaugeOf(const metrics::Metric& metric) const { return gauges.FamilyOf(metric); }

  metrics::GaugeRegistry gauges;
  metrics::Statistics stats;
  collectors::Histories histories;
};

// The value of one labelled series (adding it at 0 when it does not exist).
inline double Value(metrics::GaugeFamily& family, const std::map<std::string, std::string>& labels) {
  return family.Add(labels).Value();
}

}  // namespace agent::testing
