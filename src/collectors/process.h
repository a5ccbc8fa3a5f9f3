// Process collectors: the task count against pid_max, the state counts, and
// the liveness and cost of each monitored process.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/ticker.h"
#include "collectors/context.h"
#include "collectors/process_guard.h"
#include "metrics/collector.h"

namespace agent::collectors {

class ProcessPercentCollector final : public metrics::Collector {
 public:
  explicit ProcessPercentCollector(const CollectorContext& ctx) : root_(ctx.host_root) {}

  std::string_view Name() const override { return "ProcessPercent"; }

  // "sys.host.process.count.percent" and "sys.host.process.count", no
  // tags. Fails when any process ends during the scan.
  metrics::CollectResult Collect() override;

 private:
  const std::string root_;
};

class ProcessStatusCollector final : public metrics::Collector {
 public:
  explicit ProcessStatusCollector(const CollectorContext& ctx) : root_(ctx.host_root) {}

  std::string_view Name() const override { return "ProcessStatus"; }

  // "sys.host.process.count.status.r", ".d", ".s" and ".z": always four
  // values, 0 for a state no process is in. Kernel threads are not counted.
  metrics::CollectResult Collect() override;

 private:
  const std::string root_;
};

class ProcessMetricsSafeCollector final : public metrics::Collector {
 public:
  // `timer` expires the sleep guard's records and pids.
  explicit ProcessMetricsSafeCollector(const CollectorContext& ctx, base::Timer& timer = base::RealTimer());

  std::string_view Name() const override { return "ProcessMetricsSafe"; }

  // For each monitored process of the current list: "sys.host.process.alive"
  // 0 when nothing matches; else 1, then for each matching pid its open
  // files, elapsed time, CPU (from the sampled history), memory share,
  // resident size and liveness 1, tagged through the sleep guard. A value
  // that cannot be read is logged and left out. An empty list when the
  // process table cannot be listed.
  //
  // The "process_alive" gauges of a name show its last pass: 1 per matching
  // pid, or 0 with pid "" when nothing matched; the series of pids that no
  // longer match, and of names no longer monitored, are removed.
  metrics::CollectResult Collect() override;

 private:
  void SetAlive(const std::string& name, std::set<std::string> pids, double value);

  const std::string root_;
  const Histories& histories_;
  metrics::GaugeFamily& alive_;
  ProcessSleepGuard guard_;
  std::map<std::string, std::set<std::string>> alive_series_;  // pid labels set last, by name
};

}  // namespace agent::collectors
