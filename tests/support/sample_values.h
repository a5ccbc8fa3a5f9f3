// Metric values for pipeline tests: distinct by their "i=<n>" tag.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "backend/wire_forms.h"
#include "metrics/metric_value.h"

namespace agent::testing {

inline constexpr int64_t kSampleTimestamp = 1700000000;

// Value number `i`: a CPU idle share of i + 0.5, or of `value`.
inline metrics::MetricValue SampleValue(int i) {
  metrics::MetricValue v;
  v.set_metric("sys.host.cpu.idle");
  v.set_endpoint("127.0.0.2");
  v.set_tags("i=" + std::to_string(i));
  v.set_value(i + 0.5);
  v.set_timestamp(kSampleTimestamp);
  v.set_metrictype("gauge");
  v.set_frequency(60);
  return v;
}

inline metrics::MetricValue SampleValue(int i, double value) {
  auto v = SampleValue(i);
  v.set_value(value);
  return v;
}

// Values number first .. first + n - 1.
inline std::vector<metrics::MetricValue> SampleBatch(int first, int n) {
  std::vector<metrics::MetricValue> values;
  for (int i = first; i < first + n; ++i) values.push_back(SampleValue(i));
  return values;
}

// The spill-file form: one JSON line per value.
inline std::string JsonLines(std::span<const metrics::MetricValue> values) {
  std::string out;
  for (const auto& v : values) out += backend::ToJsonText(v) + "\n";
  return out;
}

}  // namespace agent::testing
