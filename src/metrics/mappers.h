// The collector groups: which collectors run together and how often.
//
// The table has a fixed order of groups, each with its collectors in calling
// order and the configuration key of its period. BuildMappers fills it from
// the collectors that exist in this build; a group none of whose collectors
// exist is left out, so no task runs passes that can never report anything.
// Built once at start-up; a later reload does not change the periods.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "metrics/metric_value.h"

namespace agent::metrics {

// A collector: the values of one pass, an empty list when there is nothing
// to report, nullopt when it failed.
using Collector = std::function<CollectResult()>;

struct NamedCollector {
  std::string Name;  // qualified: "agent/funcs." + its name in the table
  Collector Fn;
};

struct FuncsAndInterval {
  std::vector<NamedCollector> Fs;  // called in this order on every pass
  int64_t Interval = 0;            // seconds, always positive
};

using Mappers = std::vector<FuncsAndInterval>;

// The collectors that exist, by their bare table name ("CpuMetrics").
using CollectorTable = std::map<std::string, Collector, std::less<>>;

inline constexpr std::string_view kCollectorPrefix = "agent/funcs.";

// The groups in table order with their periods read from `cfg` (0 or less
// means 60 seconds), holding only collectors found in `available`; groups
// left empty are dropped.
Mappers BuildMappers(const config::GlobalConfig& cfg, const CollectorTable& available);

// The last non-empty piece of `name` split at every character of
// `separators`; the whole name when there are no separators; "" when no
// piece is left.
std::string GetFunctionName(std::string_view name, std::string_view separators = {});

}  // namespace agent::metrics
