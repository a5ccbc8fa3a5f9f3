// Memory and swap use, from /proc/meminfo read afresh on every pass.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <prometheus/registry.h>

#include "metrics/metric_value.h"
#include "metrics/registry.h"

namespace agent::collectors {

class MemoryCollector {
 public:
  // Reads <root>/proc/meminfo; the memory gauges go into `registry`.
  explicit MemoryCollector(std::string root = "/",
                           std::shared_ptr<prometheus::Registry> registry = metrics::Registry());
  MemoryCollector(const MemoryCollector&) = delete;
  MemoryCollector& operator=(const MemoryCollector&) = delete;

  // Eight values in KiB and percent, no tags: memory used, free, swap used,
  // swap free, free percent, used percent, swap free percent, swap used
  // percent. Free memory is MemAvailable, or MemFree + Buffers + Cached on
  // kernels without it. nullopt (logged) when the file cannot be read.
  //
  // The four memory gauges are registered on the first successful pass, so
  // the exposition carries them only once there is something to show.
  metrics::CollectResult MemMetrics();

 private:
  const std::string root_;
  const std::shared_ptr<prometheus::Registry> registry_;
  std::once_flag registerMem_;
  std::optional<metrics::MemGauges> gauges_;  // set once under registerMem_
};

}  // namespace agent::collectors
