#include "metrics/metric_value.h"

#include <charconv>
#include <cmath>

namespace agent::metrics {

double RoundOneDecimal(double value) {
  if (!std::isfinite(value)) return value;
  // Printing and reading back is the rounding: it decides on the exact
  // binary value, so 0.35 (held slightly below the tie) becomes 0.3.
  // to_chars with a precision prints as "%.1f" does, without printf's cost.
  char buf[400];
  const auto printed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  double out = value;
  std::from_chars(buf, printed.ptr, out);
  return out;
}

namespace {

MetricValue Build(std::string_view metric, std::string_view type, double value, std::string tags) {
  MetricValue v;
  v.set_metric(std::string(metric));
  v.set_metrictype(std::string(type));
  v.set_value(RoundOneDecimal(value));
  if (!tags.empty()) v.set_tags(std::move(tags));
  return v;
}

}  // namespace

MetricValue NewGaugeValue(const Metric& metric, double value, std::string tags) {
  return Build(metric.Name, kGauge, value, std::move(tags));
}

MetricValue NewMetricValue(std::string_view metric, std::string_view type, std::span<const std::string> tags,
                           double value) {
  std::string joined;
  for (const auto& tag : tags) {
    if (!joined.empty()) joined += ',';
    joined += tag;
  }
  return Build(metric, type, value, std::move(joined));
}

}  // namespace agent::metrics
