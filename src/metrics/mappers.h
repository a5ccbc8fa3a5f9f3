// The collector groups: which collectors run together and how often.
//
// The group table has a fixed order of groups, each with its collectors in
// calling order and the configuration key of its period. It names exactly
// the collectors the factory builds: a name in the table that no collector
// has, a collector that no group names, and a name built twice are errors,
// so a typo stops start-up instead of silently dropping a collector. Built
// once at start-up; a later reload does not change the periods.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "metrics/collector.h"

namespace agent::metrics {

struct CollectorHealth;

struct NamedCollector {
  std::string Name;                   // qualified: "agent/funcs." + its name in the table
  Collector* Instance;                // owned by the caller of BuildMappers
  CollectorHealth* Health = nullptr;  // where its calls are counted; none when null
};

struct FuncsAndInterval {
  std::vector<NamedCollector> Fs;  // called in this order on every pass
  int64_t Interval = 0;            // seconds, always positive
};

using Mappers = std::vector<FuncsAndInterval>;

inline constexpr std::string_view kCollectorPrefix = "agent/funcs.";

// The period of a group, from the configuration.
using PeriodKey = int64_t (*)(const config::GlobalConfig&);

struct CollectorGroup {
  std::vector<std::string_view> names;  // calling order
  PeriodKey period;
};

// The group table of this build, in group order.
std::span<const CollectorGroup> CollectorGroups();

// The groups of `table` in order with their periods read from `cfg` (0 or
// less means 60 seconds), bound to the collectors in `collectors`. An error
// names the first collector that is unknown, in no group or built twice.
std::expected<Mappers, std::string> BuildMappers(const config::GlobalConfig& cfg,
                                                 std::span<const std::unique_ptr<Collector>> collectors,
                                                 std::span<const CollectorGroup> table = CollectorGroups());

// The last non-empty piece of `name` split at every character of
// `separators`; the whole name when there are no separators; "" when no
// piece is left.
std::string GetFunctionName(std::string_view name, std::string_view separators = {});

}  // namespace agent::metrics
