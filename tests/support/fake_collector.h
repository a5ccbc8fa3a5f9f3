// A collector whose passes a test scripts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/collector.h"

namespace agent::testing {

// Each pass runs the function given at construction, so the script keeps its own state between
// passes, such as a call counter. Name() returns a view into name_, valid only while the collector
// lives.
class FakeCollector final : public metrics::Collector {
 public:
  FakeCollector(std::string name, std::function<metrics::CollectResult()> collect)
      : name_(std::move(name)), collect_(std::move(collect)) {}

  std::string_view Name() const override { return name_; }
  metrics::CollectResult Collect() override { return collect_(); }

 private:
  const std::string name_;
  const std::function<metrics::CollectResult()> collect_;
};

}  // namespace agent::testing
