// One metric sample and how collectors make it.
//
// Collectors fill Metric, Tags, Value and MetricType; the scheduler stamps
// Endpoint, Timestamp and Frequency.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/catalogue.h"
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

// A gauge value of a built-in metric at one decimal, with its tags already
// joined ("pid=1,process=init"; empty: none).
MetricValue NewGaugeValue(const Metric& metric, double value, std::string tags = {});

// Rounds to one decimal place as NewMetricValue does.
double RoundOneDecimal(double value);

}  // namespace agent::metrics
