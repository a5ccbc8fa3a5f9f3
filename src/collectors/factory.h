// The one place that builds the collectors.
//
// Adding a collector: one new file with a class implementing
// metrics::Collector and a constructor taking the CollectorContext, one line
// below in BuildCollectors, and its name in its row of the group table
// (metrics/mappers.cpp); start-up stops when the two disagree.
#pragma once

#include <memory>
#include <vector>

#include "collectors/context.h"
#include "metrics/collector.h"

namespace agent::collectors {

std::vector<std::unique_ptr<metrics::Collector>> BuildCollectors(const CollectorContext& ctx);

}  // namespace agent::collectors
