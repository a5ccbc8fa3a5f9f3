#include "collectors/kernel_log.h"

#include <gtest/gtest.h>

namespace agent::collectors {
namespace {

using Series = std::vector<std::pair<std::string, double>>;  // tags, value

Series Of(const metrics::MetricValues& values) {
  Series out;
  for (const auto& v : values) {
    EXPECT_EQ(v.metric(), "sys.host.kernel.log");
    EXPECT_EQ(v.metrictype(), "gauge");
    out.emplace_back(v.tags(), v.value());
  }
  return out;
}

TEST(KernelLog, OneValuePerMatchAndZeroForRulesWithout) {
  KlogRules rules;
  KernelLogAlarm alarm;
  EXPECT_TRUE(KernelLog(rules, alarm).empty());
  alarm.Append("oom");
  EXPECT_TRUE(KernelLog(rules, alarm).empty());

  rules.Replace({{1, "oom", "", "oom"}, {2, "EXT4", "", "fs"}, {3, "oom", "", "oom-again"}});
  // Counted before the rules came: the pass above emptied the alarm.
  EXPECT_EQ(Of(KernelLog(rules, alarm)), (Series{{"type=oom", 0}, {"type=fs", 0}, {"type=oom-again", 0}}));
  alarm.Append("oom");
  alarm.Append("oom");
  EXPECT_EQ(Of(KernelLog(rules, alarm)),
            (Series{{"type=oom", 1}, {"type=oom", 1}, {"type=fs", 0}, {"type=oom-again", 1}, {"type=oom-again", 1}}));
  EXPECT_EQ(Of(KernelLog(rules, alarm)), (Series{{"type=oom", 0}, {"type=fs", 0}, {"type=oom-again", 0}}));
}

TEST(KernelLog, AFloodOfMatchesIsCappedPerPass) {
  KlogRules rules;
  rules.Replace({{1, "oom", "", "oom"}});
  KernelLogAlarm alarm;
  for (uint64_t i = 0; i < kMaxMatchesPerPass + 5; ++i) alarm.Append("oom");
  EXPECT_EQ(KernelLog(rules, alarm).size(), kMaxMatchesPerPass);
  EXPECT_EQ(Of(KernelLog(rules, alarm)), (Series{{"type=oom", 0}}));
}

}  // namespace
}  // namespace agent::collectors
