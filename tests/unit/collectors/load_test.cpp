/*
 * Checks that one load collection returns three values rounded to one decimal while the gauges
 * keep the figures unrounded. The test class owns one set of gauges, statistics and histories, and
 * At builds a new collector over them for whichever root it is given. A test can therefore collect
 * from one tree, then from another, and look at the same gauges after both.
 */
#include "collectors/load.h"

#include <string>

#include <gtest/gtest.h>

#include "metrics/registry.h"
#include "support/fixture_paths.h"

namespace agent::collectors {
namespace {

using testing::kProcFixtures;

class LoadCollectorTest : public ::testing::Test {
 protected:
  LoadCollector At(const std::string& root) { return LoadCollector({root, gauges_, stats_, histories_}); }

  metrics::GaugeRegistry gauges_;
  metrics::Statistics stats_;
  Histories histories_{kProcFixtures + "/normal"};
};

TEST_F(LoadCollectorTest, OneDecimalOnTheWireFullPrecisionInTheGauges) {
  auto collector = At(kProcFixtures + "/normal");
  EXPECT_EQ(collector.Name(), "LoadAvgMetrics");
  auto values = collector.Collect();
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 3u);
  const char* names[] = {"sys.host.loadavg1min", "sys.host.loadavg5min", "sys.host.loadavg15min"};
  // 0.52 goes out as 0.5, while 0.58 and 0.59 both become 0.6.
  const double wire[] = {0.5, 0.6, 0.6};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*values)[i].metric(), names[i]);
    EXPECT_EQ((*values)[i].metrictype(), "gauge");
    EXPECT_EQ((*values)[i].tags(), "");
    EXPECT_EQ((*values)[i].value(), wire[i]);
  }
  EXPECT_EQ(testing::Value(gauges_.FamilyOf(metrics::LoadAvg1Min), {}), 0.52);
  EXPECT_EQ(testing::Value(gauges_.FamilyOf(metrics::LoadAvg5Min), {}), 0.58);
  EXPECT_EQ(testing::Value(gauges_.FamilyOf(metrics::LoadAvg15Min), {}), 0.59);
}

TEST_F(LoadCollectorTest, MalformedFileFailsAndKeepsTheGauges) {
  ASSERT_TRUE(At(kProcFixtures + "/normal").Collect().has_value());
  const auto failed = At(kProcFixtures + "/malformed").Collect();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "[funcs][LoadAvgMetrics] get loadavg failed: parsing \"zero\": invalid syntax");
  // This is still the figure of the first collection: both collectors write to gauges_, so a
  // failed parse must not touch them.
  EXPECT_EQ(testing::Value(gauges_.FamilyOf(metrics::LoadAvg1Min), {}), 0.52);
}

}  // namespace
}  // namespace agent::collectors
