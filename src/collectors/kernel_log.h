// The kernel-log collector: one series per keyword rule,
// "sys.host.kernel.log" tagged "type=<ShortName>", with one value 1 per line
// the rule matched since the previous pass, or a single 0 when it matched
// none. Every pass starts the counts again.
#pragma once

#include <cstdint>
#include <string_view>

#include "collectors/kernel_log_rules.h"
#include "collectors/kernel_log_watch.h"
#include "metrics/metric_value.h"

namespace agent::collectors {

inline constexpr std::string_view kKernelLogMetric = "sys.host.kernel.log";

// At most this many values of 1 per rule and pass, so that a flood of
// matching lines cannot flood the pipeline; the rest of the count is dropped.
inline constexpr uint64_t kMaxMatchesPerPass = 1000;

// The values of one pass; empty with an empty rule list.
metrics::MetricValues KernelLog(const KlogRules& rules, KernelLogAlarm& alarm);

}  // namespace agent::collectors
