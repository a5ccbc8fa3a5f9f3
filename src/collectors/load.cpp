/*
 * Hands the averages that host::LoadAvg reads to the reporter, which adds them to the list the
 * pass returns, or passes the read error on with a prefix.
 */
#include "collectors/load.h"

#include <fmt/format.h>

#include "host/loadavg.h"
#include "metrics/catalogue.h"

namespace agent::collectors {

LoadCollector::LoadCollector(const CollectorContext& ctx) : root_(ctx.host_root), reporter_(ctx.gauges) {}

metrics::CollectResult LoadCollector::Collect() {
  auto load = host::LoadAvg(root_);
  if (!load) return std::unexpected(fmt::format("[funcs][LoadAvgMetrics] get loadavg failed: {}", load.error()));
  metrics::MetricValues values;
  // Bound to `values`, so each Add has to come before the return.
  auto host = reporter_.Of(values);
  host.Add(metrics::LoadAvg1Min, load->Avg1min);
  host.Add(metrics::LoadAvg5Min, load->Avg5min);
  host.Add(metrics::LoadAvg15Min, load->Avg15min);
  return values;
}

}  // namespace agent::collectors
