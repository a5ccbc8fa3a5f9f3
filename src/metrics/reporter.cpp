/*
 * Opens a subject by joining its labels into a tag string, finding or making the cached series
 * under that key, and passing the held mutex to the Subject. Values added then go to the caller's
 * list and, through cached pointers, to the gauges. The mutex is not recursive, so a thread must
 * let one Subject end before it opens another or calls Forget on the same reporter.
 */
#include "metrics/reporter.h"

#include <algorithm>

namespace agent::metrics {

// Of has already locked the mutex; adopting it here makes the Subject's destruction the unlock.
Reporter::Subject::Subject(Reporter& reporter, MetricValues& out, std::string tags, Series& series, bool gauges)
    : lock_(reporter.mu_, std::adopt_lock),
      reporter_(reporter),
      out_(out),
      tags_(std::move(tags)),
      series_(series),
      gauges_(gauges) {}

void Reporter::Subject::Add(const Metric& metric, double value, double gauge_value) {
  out_.push_back(NewGaugeValue(metric, value, tags_));
  if (gauges_ && !metric.Gauge.Name.empty()) SetGauge(metric, gauge_value);
}

void Reporter::Subject::SetGauge(const Metric& metric, double value) {
  auto& gauges = series_.gauges;
  auto it = std::find_if(gauges.begin(), gauges.end(), [&](const auto& entry) { return entry.first == &metric; });
  if (it == gauges.end()) {
    gauges.emplace_back(&metric, &reporter_.registry_.FamilyOf(metric).Add(series_.labels));
    it = std::prev(gauges.end());
  }
  it->second->Set(value);
}

Reporter::Subject Reporter::Of(MetricValues& out, const Labels& labels, bool gauges) {
  std::string tags;
  for (const auto& [key, value] : labels) {
    if (!tags.empty()) tags += ',';
    tags.append(key).append("=").append(value);
  }
  mu_.lock();
  auto it = series_.find(tags);
  if (it == series_.end()) {
    Series series;
    for (const auto& [key, value] : labels) series.labels.emplace(key, value);
    it = series_.emplace(tags, std::move(series)).first;
  }
  return Subject(*this, out, std::move(tags), it->second, gauges);
}

// The predicate runs under the lock, so it must not call back into this reporter; a subject
// without labels reaches it as an empty map.
void Reporter::Forget(const std::function<bool(const std::map<std::string, std::string>& labels)>& gone) {
  std::lock_guard lock(mu_);
  for (auto it = series_.begin(); it != series_.end();) {
    if (!gone(it->second.labels)) {
      ++it;
      continue;
    }
    // Remove destroys the gauge, so the entry caching its pointer has to go before the lock is
    // released.
    for (const auto& [metric, gauge] : it->second.gauges) registry_.FamilyOf(*metric).Remove(gauge);
    it = series_.erase(it);
  }
}

}  // namespace agent::metrics
