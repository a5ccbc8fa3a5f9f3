#include "metrics/mappers.h"

namespace agent::metrics {
namespace {

using PeriodKey = int64_t (*)(const config::GlobalConfig&);

int64_t TransferInterval(const config::GlobalConfig& c) { return c.Transfer.Interval; }
int64_t DiskioInterval(const config::GlobalConfig& c) { return c.Interval.Diskio; }
int64_t LoadInterval(const config::GlobalConfig& c) { return c.Interval.Load; }
int64_t MemInterval(const config::GlobalConfig& c) { return c.Interval.Mem; }
int64_t CpuInterval(const config::GlobalConfig& c) { return c.Interval.Cpu; }
int64_t NetInterval(const config::GlobalConfig& c) { return c.Interval.Net; }
int64_t AgentInterval(const config::GlobalConfig& c) { return c.Interval.Agent; }

struct GroupSpec {
  std::vector<std::string_view> names;  // calling order
  PeriodKey period;
};

const std::vector<GroupSpec> kGroups{
    {{"PortMetrics", "ProcessMetricsSafe", "ProcessStatus"}, TransferInterval},
    {{"IOStatsMetrics"}, DiskioInterval},
    {{"Top", "SocketStatSummaryMetrics"}, TransferInterval},
    {{"LoadAvgMetrics"}, LoadInterval},
    {{"MemMetrics"}, MemInterval},
    {{"CpuMetrics"}, CpuInterval},
    {{"NetMetrics"}, NetInterval},
    {{"DfMetrics"}, TransferInterval},
    {{"AgentMetrics"}, AgentInterval},
    {{"ProcessPercent"}, TransferInterval},
    {{"AgentAddrResolution"}, TransferInterval},
    {{"AgentRetry"}, TransferInterval},
    {{"FilledDataMetrics"}, TransferInterval},
    {{"KernelLog"}, TransferInterval},
    {{"OpenFileNum"}, TransferInterval},
};

constexpr int64_t kDefaultInterval = 60;

}  // namespace

Mappers BuildMappers(const config::GlobalConfig& cfg, const CollectorTable& available) {
  Mappers mappers;
  for (const auto& group : kGroups) {
    FuncsAndInterval g;
    for (auto name : group.names) {
      auto it = available.find(name);
      if (it == available.end()) continue;
      g.Fs.push_back({std::string(kCollectorPrefix) + std::string(name), it->second});
    }
    if (g.Fs.empty()) continue;
    const int64_t period = group.period(cfg);
    g.Interval = period > 0 ? period : kDefaultInterval;
    mappers.push_back(std::move(g));
  }
  return mappers;
}

std::string GetFunctionName(std::string_view name, std::string_view separators) {
  if (separators.empty()) return std::string(name);
  // Trailing separators leave empty pieces; skip them to the last real one.
  const auto end = name.find_last_not_of(separators);
  if (end == std::string_view::npos) return {};
  const auto cut = name.find_last_of(separators, end);
  const auto begin = cut == std::string_view::npos ? 0 : cut + 1;
  return std::string(name.substr(begin, end + 1 - begin));
}

}  // namespace agent::metrics
