// What every collector is built from: the host tree it reads, where it sets
// gauges and counts, and the histories that sampler tasks keep for it.
#pragma once

#include <string>

#include "collectors/history.h"
#include "metrics/registry.h"
#include "metrics/statistics.h"

namespace agent::collectors {

struct CollectorContext {
  std::string host_root;  // holds proc/ and sys/: "/" on a host, a fixture tree in tests
  metrics::GaugeRegistry& gauges;
  metrics::Statistics& stats;
  Histories& histories;
};

}  // namespace agent::collectors
