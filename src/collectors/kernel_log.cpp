#include "collectors/kernel_log.h"

#include <algorithm>
#include <array>
#include <string>

namespace agent::collectors {

KernelLogCollector::KernelLogCollector(const CollectorContext& ctx)
    : rules_(ctx.histories.klog_rules), alarm_(ctx.histories.kernel_log_alarm) {}

metrics::CollectResult KernelLogCollector::Collect() {
  const auto counts = alarm_.Take();
  metrics::MetricValues values;
  for (const auto& rule : rules_.Current()->Rules()) {
    const std::array<std::string, 1> tags = {"type=" + rule.ShortName};
    const auto it = counts.find(rule.Name);
    const uint64_t matches = it == counts.end() ? 0 : std::min(it->second, kMaxMatchesPerPass);
    if (matches == 0) {
      values.push_back(metrics::NewMetricValue(kKernelLogMetric, metrics::kGauge, tags, 0));
      continue;
    }
    for (uint64_t i = 0; i < matches; ++i) {
      values.push_back(metrics::NewMetricValue(kKernelLogMetric, metrics::kGauge, tags, 1));
    }
  }
  return values;
}

}  // namespace agent::collectors
