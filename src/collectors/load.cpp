#include "collectors/load.h"

#include <fmt/format.h>

#include "host/loadavg.h"
#include "metrics/catalogue.h"

namespace agent::collectors {

LoadCollector::LoadCollector(const CollectorContext& ctx) : root_(ctx.host_root), gauges_(ctx.gauges.families()) {}

metrics::CollectResult LoadCollector::Collect() {
  auto load = host::LoadAvg(root_);
  if (!load) return std::unexpected(fmt::format("[funcs][LoadAvgMetrics] get loadavg failed: {}", load.error()));
  gauges_.ProLoadAvg1Min.Set(load->Avg1min);
  gauges_.ProLoadAvg5Min.Set(load->Avg5min);
  gauges_.ProLoadAvg15Min.Set(load->Avg15min);

  using metrics::kGauge;
  using metrics::NewMetricValue;
  return metrics::MetricValues{
      NewMetricValue(metrics::LoadAvg1Min.Name, kGauge, {}, load->Avg1min),
      NewMetricValue(metrics::LoadAvg5Min.Name, kGauge, {}, load->Avg5min),
      NewMetricValue(metrics::LoadAvg15Min.Name, kGauge, {}, load->Avg15min),
  };
}

}  // namespace agent::collectors
