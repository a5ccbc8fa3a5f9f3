#include "collectors/load.h"

#include <string>

#include <gtest/gtest.h>

#include "metrics/registry.h"
#include "support/log_capture.h"

namespace agent::collectors {
namespace {

const std::string kFixtures = AGENT_FIXTURES_DIR "/proc";

TEST(LoadAvgMetrics, OneDecimalOnTheWireFullPrecisionInTheGauges) {
  auto values = LoadAvgMetrics(kFixtures + "/normal");
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 3u);
  const char* names[] = {"sys.host.loadavg1min", "sys.host.loadavg5min", "sys.host.loadavg15min"};
  const double wire[] = {0.5, 0.6, 0.6};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*values)[i].metric(), names[i]);
    EXPECT_EQ((*values)[i].metrictype(), "gauge");
    EXPECT_EQ((*values)[i].tags(), "");
    EXPECT_EQ((*values)[i].value(), wire[i]);
  }
  const auto& gauges = metrics::Gauges();
  EXPECT_EQ(gauges.ProLoadAvg1Min.Value(), 0.52);
  EXPECT_EQ(gauges.ProLoadAvg5Min.Value(), 0.58);
  EXPECT_EQ(gauges.ProLoadAvg15Min.Value(), 0.59);
}

TEST(LoadAvgMetrics, MalformedFileFailsAndKeepsTheGauges) {
  ASSERT_TRUE(LoadAvgMetrics(kFixtures + "/normal").has_value());
  testing::LogCapture log;
  EXPECT_FALSE(LoadAvgMetrics(kFixtures + "/malformed").has_value());
  EXPECT_NE(log.Lines().find("[ERROR][funcs][LoadAvgMetrics] get loadavg failed: parsing \"zero\": invalid syntax\n"),
            std::string::npos)
      << log.Lines();
  EXPECT_EQ(metrics::Gauges().ProLoadAvg1Min.Value(), 0.52);
}

}  // namespace
}  // namespace agent::collectors
