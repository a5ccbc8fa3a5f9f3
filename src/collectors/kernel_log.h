// The kernel-log collector: one series per keyword rule,
// "sys.host.kernel.log" tagged "type=<ShortName>", with one value 1 per line
// the rule matched since the previous pass, or a single 0 when it matched
// none. Every pass starts the counts again.
#pragma once

#include <cstdint>
#include <string_view>

#include "collectors/context.h"
#include "collectors/kernel_log_rules.h"
#include "collectors/kernel_log_watch.h"
#include "metrics/collector.h"

namespace agent::collectors {

// At most this many values of 1 per rule and pass, so that a flood of
// matching lines cannot flood the pipeline; the rest of the count is dropped,
// and the pass logs how many for which rule.
inline constexpr uint64_t kMaxMatchesPerPass = 1000;

class KernelLogCollector final : public metrics::Collector {
 public:
  // Reads the rules and the matches the kernel-log watch keeps in the
  // histories.
  explicit KernelLogCollector(const CollectorContext& ctx);

  std::string_view Name() const override { return "KernelLog"; }

  // The values of one pass; empty with an empty rule list. The matches are
  // emptied either way.
  metrics::CollectResult Collect() override;

 private:
  const KlogRules& rules_;
  KernelLogAlarm& alarm_;
};

}  // namespace agent::collectors
