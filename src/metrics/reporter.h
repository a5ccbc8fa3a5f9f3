// Reporter: where a collector puts its values, so that each one reaches both
// the wire list and, for a metric with a gauge, its gauge.
//
// A collector holds one Reporter and, in each pass, opens a Subject for each
// thing it measures (a CPU line, a device, a mount, an interface), named by
// its labels. Every value added to a subject goes on the wire at one decimal
// with the labels as its tags ("device=sda,mount=/"), and sets the metric's
// gauge series of those labels to the full value. The series are made on
// first use and kept, so a pass costs a lookup per subject, not per value.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <prometheus/gauge.h>

#include "metrics/catalogue.h"
#include "metrics/metric_value.h"
#include "metrics/registry.h"

namespace agent::metrics {

// A subject's labels in the order of its tags: {{"device", "sda"}}.
using Labels = std::vector<std::pair<std::string_view, std::string>>;

class Reporter {
 private:
  struct Series {
    std::map<std::string, std::string> labels;
    std::vector<std::pair<const Metric*, prometheus::Gauge*>> gauges;  // made on first use
  };

 public:
  // The values of one subject. Holds the reporter's lock while it lives, so
  // passes that overlap (a request beside the scheduled pass) keep the
  // series whole.
  class Subject {
   public:
    // Appends `metric` with `value` at one decimal to the pass's values and
    // sets its gauge, if it has one, to `value`.
    void Add(const Metric& metric, double value) { Add(metric, value, value); }
    // The same with a gauge value of its own, for the gauges that hold
    // another measure than the wire (DiskIoReadReq).
    void Add(const Metric& metric, double value, double gauge_value);
    // Sets the gauge alone: the wire leaves this metric out for the subject.
    void SetGauge(const Metric& metric, double value);

   private:
    friend class Reporter;
    Subject(Reporter& reporter, MetricValues& out, std::string tags, Series& series, bool gauges);

    std::unique_lock<std::mutex> lock_;
    const Reporter& reporter_;
    MetricValues& out_;
    const std::string tags_;
    Series& series_;
    const bool gauges_;
  };

  explicit Reporter(const GaugeRegistry& registry) : registry_(registry) {}
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // The subject named by `labels` (none: the host as a whole), whose values
  // go to `out`; with `gauges` false they go to the wire alone.
  Subject Of(MetricValues& out, const Labels& labels = {}, bool gauges = true);

  // Removes the gauge series of every subject for which `gone` holds, as
  // the exposition should stop showing what no longer exists.
  void Forget(const std::function<bool(const std::map<std::string, std::string>& labels)>& gone);

 private:
  const GaugeRegistry& registry_;
  std::mutex mu_;
  std::map<std::string, Series, std::less<>> series_;  // by tags; guarded by mu_
};

}  // namespace agent::metrics
