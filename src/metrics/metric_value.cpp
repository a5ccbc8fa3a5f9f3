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

MetricValue NewGaugeValue(const Metric& metric, double value, std::string tags) {
  MetricValue v;
  v.set_metric(std::string(metric.Name));
  v.set_metrictype(std::string(kGauge));
  v.set_value(RoundOneDecimal(value));
  if (!tags.empty()) v.set_tags(std::move(tags));
  return v;
}

MetricValue NewMetricValue(std::string_view metric, std::string_view type, std::span<const std::string> tags,
                           double value) {
  MetricValue v;
  v.set_metric(std::string(metric));
  v.set_metrictype(std::string(type));
  v.set_value(RoundOneDecimal(value));
  if (!tags.empty()) {
    std::string joined;
    for (const auto& tag : tags) {
      if (!joined.empty()) joined += ',';
      joined += tag;
    }
    v.set_tags(std::move(joined));
  }
  return v;
}

}  // namespace agent::metrics
