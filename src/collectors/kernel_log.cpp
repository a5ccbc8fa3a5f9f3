/*
 * Turns the match counts gathered since the last pass into gauge values, looking each rule up in
 * the counts by its Name while the tag carries its ShortName.
 */
#include "collectors/kernel_log.h"

#include <algorithm>
#include <string>

#include "log/log.h"

namespace agent::collectors {

KernelLogCollector::KernelLogCollector(const CollectorContext& ctx)
    : rules_(ctx.histories.klog_rules), alarm_(ctx.histories.kernel_log_alarm) {}

metrics::CollectResult KernelLogCollector::Collect() {
  // The alarm no longer holds these counts afterwards, so a Name that the current rule list lacks
  // is dropped unreported.
  const auto counts = alarm_.Take();
  metrics::MetricValues values;
  for (const auto& rule : rules_.Current()->Rules()) {
    const std::string tags = "type=" + rule.ShortName;
    const auto it = counts.find(rule.Name);
    const uint64_t counted = it == counts.end() ? 0 : it->second;
    // A rule counted 1500 times gives 1000 values of 1 and a warning about the other 500.
    const uint64_t matches = std::min(counted, kMaxMatchesPerPass);
    if (counted > matches) {
      log::WARNF("[funcs][KernelLog] rule {} ({}): {} of its {} matches this pass are not reported, {} at most",
                 rule.Name, rule.ShortName, counted - matches, counted, kMaxMatchesPerPass);
    }
    if (matches == 0) {
      values.push_back(metrics::NewGaugeValue(metrics::KernelLog, 0, tags));
      continue;
    }
    for (uint64_t i = 0; i < matches; ++i) {
      values.push_back(metrics::NewGaugeValue(metrics::KernelLog, 1, tags));
    }
  }
  return values;
}

}  // namespace agent::collectors
