// Where the batch sender puts a batch it cannot or may not deliver.
#pragma once

#include <span>
#include <string>

#include "metrics/metric_value.h"

namespace agent::pipeline {

class SpillSink {
 public:
  virtual ~SpillSink() = default;
  // Appends `values` to the current spill file of `dir`. Called with the
  // batch lock held, so calls never overlap. Failures are logged and the
  // values lost.
  virtual void Store(const std::string& dir, std::span<const metrics::MetricValue> values) = 0;
};

}  // namespace agent::pipeline
