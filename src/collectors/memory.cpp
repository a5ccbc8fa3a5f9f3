#include "collectors/memory.h"

#include <utility>

#include <fmt/format.h>

#include "host/meminfo.h"
#include "metrics/catalogue.h"

namespace agent::collectors {
namespace {

// 100 * part / whole at one decimal, 0 when there is no whole.
double Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  return metrics::RoundOneDecimal(100 * static_cast<double>(part) / static_cast<double>(whole));
}

}  // namespace

MemoryCollector::MemoryCollector(const CollectorContext& ctx) : root_(ctx.host_root), registry_(ctx.gauges) {}

metrics::CollectResult MemoryCollector::Collect() {
  auto mem = host::MemInfo(root_);
  if (!mem) return std::unexpected(fmt::format("[funcs][MemMetrics] get memory info failed: {}", mem.error()));

  const uint64_t free = mem->MemAvailable != 0 ? mem->MemAvailable : mem->MemFree + mem->Buffers + mem->Cached;
  const uint64_t used = mem->MemTotal - free;
  const double free_percent = Percent(free, mem->MemTotal);
  const double used_percent = Percent(used, mem->MemTotal);
  const double swap_free_percent = Percent(mem->SwapFree, mem->SwapTotal);
  const double swap_used_percent = Percent(mem->SwapUsed, mem->SwapTotal);

  std::call_once(register_gauges_once_, [this] { gauges_.emplace(registry_.RegisterMemGauges()); });
  gauges_->ProMemUsed.Set(static_cast<double>(used));
  gauges_->ProMemFree.Set(static_cast<double>(free));
  gauges_->ProMemUsedPercent.Set(used_percent);
  gauges_->ProMemFreePercent.Set(free_percent);

  using metrics::kGauge;
  using metrics::NewMetricValue;
  return metrics::MetricValues{
      NewMetricValue(metrics::MemUsed, kGauge, {}, static_cast<double>(used)),
      NewMetricValue(metrics::MemFree, kGauge, {}, static_cast<double>(free)),
      NewMetricValue(metrics::MemSwapUsed, kGauge, {}, static_cast<double>(mem->SwapUsed)),
      NewMetricValue(metrics::MemSwapFree, kGauge, {}, static_cast<double>(mem->SwapFree)),
      NewMetricValue(metrics::MemFreePercent, kGauge, {}, free_percent),
      NewMetricValue(metrics::MemUsedPercent, kGauge, {}, used_percent),
      NewMetricValue(metrics::MemSwapFreePercent, kGauge, {}, swap_free_percent),
      NewMetricValue(metrics::MemSwapUsedPercent, kGauge, {}, swap_used_percent),
  };
}

}  // namespace agent::collectors
