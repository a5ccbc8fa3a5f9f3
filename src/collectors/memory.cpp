#include "collectors/memory.h"

#include <utility>

#include "host/meminfo.h"
#include "log/log.h"

namespace agent::collectors {
namespace {

// 100 * part / whole at one decimal, 0 when there is no whole.
double Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  return metrics::RoundOneDecimal(100 * static_cast<double>(part) / static_cast<double>(whole));
}

}  // namespace

MemoryCollector::MemoryCollector(std::string root, std::shared_ptr<prometheus::Registry> registry)
    : root_(std::move(root)), registry_(std::move(registry)) {}

metrics::CollectResult MemoryCollector::MemMetrics() {
  auto mem = host::MemInfo(root_);
  if (!mem) {
    log::ERROR("[funcs][MemMetrics] get memory info failed:", mem.error());
    return std::nullopt;
  }

  const uint64_t free = mem->MemAvailable != 0 ? mem->MemAvailable : mem->MemFree + mem->Buffers + mem->Cached;
  const uint64_t used = mem->MemTotal - free;
  const double free_percent = Percent(free, mem->MemTotal);
  const double used_percent = Percent(used, mem->MemTotal);
  const double swap_free_percent = Percent(mem->SwapFree, mem->SwapTotal);
  const double swap_used_percent = Percent(mem->SwapUsed, mem->SwapTotal);

  std::call_once(registerMem_, [this] { gauges_.emplace(metrics::RegisterMemGauges(*registry_)); });
  gauges_->ProMemUsed.Set(static_cast<double>(used));
  gauges_->ProMemFree.Set(static_cast<double>(free));
  gauges_->ProMemUsedPercent.Set(used_percent);
  gauges_->ProMemFreePercent.Set(free_percent);

  using metrics::kGauge;
  using metrics::NewMetricValue;
  return metrics::MetricValues{
      NewMetricValue("sys.host.memory.used", kGauge, {}, static_cast<double>(used)),
      NewMetricValue("sys.host.memory.free", kGauge, {}, static_cast<double>(free)),
      NewMetricValue("sys.host.memory.swap.used", kGauge, {}, static_cast<double>(mem->SwapUsed)),
      NewMetricValue("sys.host.memory.swap.free", kGauge, {}, static_cast<double>(mem->SwapFree)),
      NewMetricValue("sys.host.memory.free.percent", kGauge, {}, free_percent),
      NewMetricValue("sys.host.memory.used.percent", kGauge, {}, used_percent),
      NewMetricValue("sys.host.memory.swap.free.percent", kGauge, {}, swap_free_percent),
      NewMetricValue("sys.host.memory.swap.used.percent", kGauge, {}, swap_used_percent),
  };
}

}  // namespace agent::collectors
