/*
 * Turns one reading of the memory figures into amounts and percentages, working them all out
 * before the first is reported, and returns only an error when the reading fails.
 */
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

MemoryCollector::MemoryCollector(const CollectorContext& ctx) : root_(ctx.host_root), reporter_(ctx.gauges) {}

metrics::CollectResult MemoryCollector::Collect() {
  auto mem = host::MemInfo(root_);
  if (!mem) return std::unexpected(fmt::format("[funcs][MemMetrics] get memory info failed: {}", mem.error()));

  // A MemAvailable of 0 is taken as not reported. With MemFree 1000, Buffers 200 and Cached 2800
  // out of 8000, free is then 4000, used 4000 and both percentages 50.
  const uint64_t free = mem->MemAvailable != 0 ? mem->MemAvailable : mem->MemFree + mem->Buffers + mem->Cached;
  const uint64_t used = mem->MemTotal - free;
  const double free_percent = Percent(free, mem->MemTotal);
  const double used_percent = Percent(used, mem->MemTotal);
  // Without swap, SwapTotal is 0 and both swap percentages are 0, so the pair does not always add
  // up to 100.
  const double swap_free_percent = Percent(mem->SwapFree, mem->SwapTotal);
  const double swap_used_percent = Percent(mem->SwapUsed, mem->SwapTotal);

  metrics::MetricValues values;
  auto host = reporter_.Of(values);
  host.Add(metrics::MemUsed, static_cast<double>(used));
  host.Add(metrics::MemFree, static_cast<double>(free));
  host.Add(metrics::MemSwapUsed, static_cast<double>(mem->SwapUsed));
  host.Add(metrics::MemSwapFree, static_cast<double>(mem->SwapFree));
  host.Add(metrics::MemFreePercent, free_percent);
  host.Add(metrics::MemUsedPercent, used_percent);
  host.Add(metrics::MemSwapFreePercent, swap_free_percent);
  host.Add(metrics::MemSwapUsedPercent, swap_used_percent);
  return values;
}

}  // namespace agent::collectors
