// One metric sample and how collectors make it.
//
// Collectors fill Metric, Tags, Value and MetricType; the scheduler stamps
// Endpoint, Timestamp and Frequency.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tellurix3.pb.h"

namespace agent::metrics {

using MetricValue = tellurix3::TransferRequest_MetricValue;
using MetricValues = std::vector<MetricValue>;

inline constexpr std::string_view kGauge = "gauge";

// A value rounded to one decimal place the way "%.1f" prints it (ties of the
// printed decimal go to even; NaN and infinities unchanged), with `tags`
// joined by ",".
MetricValue NewMetricValue(std::string_view metric, std::string_view type, std::span<const std::string> tags,
                           double value);

// Rounds to one decimal place as NewMetricValue does.
double RoundOneDecimal(double value);

}  // namespace agent::metrics
