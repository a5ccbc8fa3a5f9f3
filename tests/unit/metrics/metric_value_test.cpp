#include "metrics/metric_value.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent::metrics {
namespace {

TEST(NewMetricValue, RoundsToOneDecimalAsPrintedWithOneDigit) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kMax = std::numeric_limits<double>::max();
  struct Case {
    double in;
    double want;
  } cases[] = {
      {12.345, 12.3},   {0.25, 0.2},     // exact tie: to the even digit
      {2.25, 2.2},                       // exact tie
      {0.35, 0.3},                       // held slightly below the tie
      {0.05, 0.1},                       // held slightly above the tie
      {-12.345, -12.3}, {99.96, 100.0},  // carries into a new digit
      {7, 7},           {kInf, kInf},   {-kInf, -kInf},
      {1e300, 1e300},  // a huge integral value survives the printed form
      {kMax, kMax},     {-kMax, -kMax}, {1e-300, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewMetricValue("m", kGauge, {}, c.in).value(), c.want) << c.in;
  }
  EXPECT_TRUE(std::isnan(NewMetricValue("m", kGauge, {}, std::nan("")).value()));
}

TEST(NewMetricValue, FillsWhatTheCollectorOwnsAndJoinsTags) {
  const std::vector<std::string> two{"cpu=cpu0", "core=1"};
  const auto v = NewMetricValue("sys.host.cpu.usage", kGauge, two, 3.14);
  EXPECT_EQ(v.metric(), "sys.host.cpu.usage");
  EXPECT_EQ(v.metrictype(), "gauge");
  EXPECT_EQ(v.tags(), "cpu=cpu0,core=1");
  EXPECT_EQ(v.value(), 3.1);
  // The scheduler stamps these three.
  EXPECT_EQ(v.endpoint(), "");
  EXPECT_EQ(v.timestamp(), 0);
  EXPECT_EQ(v.frequency(), 0);

  EXPECT_EQ(NewMetricValue("m", kGauge, {}, 1).tags(), "");
  const std::vector<std::string> one{"iface=eth0"};
  EXPECT_EQ(NewMetricValue("m", kGauge, one, 1).tags(), "iface=eth0");
}

}  // namespace
}  // namespace agent::metrics
