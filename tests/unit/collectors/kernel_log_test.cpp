/*
 * Checks how counted kernel log matches turn into metric values. The alarm counts matches by
 * pattern, the rules decide which patterns are reported and under which tag, and each collection
 * empties the alarm. The tests fill both directly through the shared histories, with no log file
 * involved.
 */
#include "collectors/kernel_log.h"

#include <gtest/gtest.h>

#include "support/collector_parts.h"
#include "support/log_capture.h"

namespace agent::collectors {
namespace {

using Series = std::vector<std::pair<std::string, double>>;  // tags, value

// Reduces a result to tags and values after checking the name and type they share. A failed result
// is recorded as a test failure and gives an empty series, so the caller can go on.
Series Of(const metrics::CollectResult& values) {
  Series out;
  EXPECT_TRUE(values.has_value());
  if (!values) return out;
  for (const auto& v : *values) {
    EXPECT_EQ(v.metric(), "sys.host.kernel.log");
    EXPECT_EQ(v.metrictype(), "gauge");
    out.emplace_back(v.tags(), v.value());
  }
  return out;
}

TEST(KernelLog, OneValuePerMatchAndZeroForRulesWithout) {
  testing::CollectorParts parts;
  KernelLogCollector collector(parts.Context());
  KlogRules& rules = parts.histories.klog_rules;
  KernelLogAlarm& alarm = parts.histories.kernel_log_alarm;
  // Without rules the result is present but empty, not an error.
  EXPECT_TRUE(Of(collector.Collect()).empty());
  alarm.Append("oom");
  EXPECT_TRUE(Of(collector.Collect()).empty());

  rules.Replace({{1, "oom", "", "oom"}, {2, "EXT4", "", "fs"}, {3, "oom", "", "oom-again"}});
  // Counted before the rules came: the pass above emptied the alarm.
  EXPECT_EQ(Of(collector.Collect()), (Series{{"type=oom", 0}, {"type=fs", 0}, {"type=oom-again", 0}}));
  alarm.Append("oom");
  alarm.Append("oom");
  // Two matches give two values of 1, not one value of 2. Rules 1 and 3 have the same pattern, so
  // both report the same two matches under their own tags.
  EXPECT_EQ(Of(collector.Collect()),
            (Series{{"type=oom", 1}, {"type=oom", 1}, {"type=fs", 0}, {"type=oom-again", 1}, {"type=oom-again", 1}}));
  EXPECT_EQ(Of(collector.Collect()), (Series{{"type=oom", 0}, {"type=fs", 0}, {"type=oom-again", 0}}));
}

TEST(KernelLog, AFloodOfMatchesIsCappedPerPass) {
  testing::CollectorParts parts;
  KernelLogCollector collector(parts.Context());
  parts.histories.klog_rules.Replace({{1, "oom", "", "oom"}});
  testing::LogCapture log;
  for (uint64_t i = 0; i < kMaxMatchesPerPass + 5; ++i) parts.histories.kernel_log_alarm.Append("oom");
  EXPECT_EQ(Of(collector.Collect()).size(), kMaxMatchesPerPass);
  // The five matches over the limit of 1000 are dropped, not carried over to this pass.
  EXPECT_EQ(Of(collector.Collect()), (Series{{"type=oom", 0}}));
  // The drop is said once, for the pass and the rule it cost.
  const std::string said =
      "[WARN][funcs][KernelLog] rule oom (oom): 5 of its 1005 matches this pass are not reported, "
      "1000 at most\n";
  const std::string lines = log.Lines();
  EXPECT_NE(lines.find(said), std::string::npos) << lines;
  // The search starts just after the first message, so a second report, from either pass, would be
  // found.
  EXPECT_EQ(lines.find("not reported", lines.find(said) + said.size()), std::string::npos) << lines;
}

}  // namespace
}  // namespace agent::collectors
