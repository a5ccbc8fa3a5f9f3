#include "collectors/load.h"

#include "host/loadavg.h"
#include "log/log.h"
#include "metrics/registry.h"

namespace agent::collectors {

metrics::CollectResult LoadAvgMetrics(std::string_view root) {
  auto load = host::LoadAvg(root);
  if (!load) {
    log::ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", load.error());
    return std::nullopt;
  }
  const auto& gauges = metrics::Gauges();
  gauges.ProLoadAvg1Min.Set(load->Avg1min);
  gauges.ProLoadAvg5Min.Set(load->Avg5min);
  gauges.ProLoadAvg15Min.Set(load->Avg15min);

  using metrics::kGauge;
  using metrics::NewMetricValue;
  return metrics::MetricValues{
      NewMetricValue("sys.host.loadavg1min", kGauge, {}, load->Avg1min),
      NewMetricValue("sys.host.loadavg5min", kGauge, {}, load->Avg5min),
      NewMetricValue("sys.host.loadavg15min", kGauge, {}, load->Avg15min),
  };
}

}  // namespace agent::collectors
