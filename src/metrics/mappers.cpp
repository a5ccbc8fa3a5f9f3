/*
 * Holds the fixed table of collector groups and binds it to the collector objects built at
 * start-up. BuildMappers moves each collector from an unplaced map to a placed one as the table
 * names it, so a misspelt, repeated or forgotten name surfaces as an error. The resulting groups
 * carry borrowed collector pointers, a period in seconds and the flag by which the scheduler picks
 * a thread.
 */
#include "metrics/mappers.h"

#include <map>

#include <fmt/format.h>

namespace agent::metrics {
namespace {

int64_t TransferInterval(const config::GlobalConfig& c) { return c.Transfer.Interval; }
int64_t LoadInterval(const config::GlobalConfig& c) { return c.Interval.Load; }
int64_t MemInterval(const config::GlobalConfig& c) { return c.Interval.Mem; }
int64_t CpuInterval(const config::GlobalConfig& c) { return c.Interval.Cpu; }
int64_t DiskioInterval(const config::GlobalConfig& c) { return c.Interval.Diskio; }
int64_t NetInterval(const config::GlobalConfig& c) { return c.Interval.Net; }
int64_t AgentInterval(const config::GlobalConfig& c) { return c.Interval.Agent; }

// Groups marked with this share one scheduler thread, where a pass that waits delays the others;
// leave it off for a collector that may block.
constexpr bool kNeverBlocks = true;

// A new collector joins its group's row here (a new group: a new row at its
// place in the order).
const std::vector<CollectorGroup> kGroups{
    {{"PortMetrics", "ProcessMetricsSafe", "ProcessStatus"}, TransferInterval},
    {{"IOStatsMetrics"}, DiskioInterval, kNeverBlocks},
    {{"Top", "SocketStatSummaryMetrics"}, TransferInterval},
    {{"LoadAvgMetrics"}, LoadInterval, kNeverBlocks},
    {{"MemMetrics"}, MemInterval, kNeverBlocks},
    {{"CpuMetrics"}, CpuInterval, kNeverBlocks},
    {{"NetMetrics"}, NetInterval, kNeverBlocks},
    {{"DfMetrics"}, TransferInterval},
    {{"AgentMetrics"}, AgentInterval},
    {{"ProcessPercent"}, TransferInterval},
    {{"AgentAddrResolution"}, TransferInterval},
    {{"AgentRetry"}, TransferInterval, kNeverBlocks},
    {{"FilledDataMetrics"}, TransferInterval},
    {{"KernelLog"}, TransferInterval, kNeverBlocks},
    {{"OpenFileNum"}, TransferInterval},
};

constexpr int64_t kDefaultInterval = 60;

}  // namespace

std::span<const CollectorGroup> CollectorGroups() { return kGroups; }

std::expected<Mappers, std::string> BuildMappers(const config::GlobalConfig& cfg,
                                                 std::span<const std::unique_ptr<Collector>> collectors,
                                                 std::span<const CollectorGroup> table) {
  std::map<std::string_view, Collector*, std::less<>> unplaced;
  for (const auto& c : collectors) {
    if (!unplaced.emplace(c->Name(), c.get()).second) {
      return std::unexpected(fmt::format("collector {} is built twice", c->Name()));
    }
  }
  // Kept only to tell a repeated name from an unknown one: with a row {"Top", "Top"} the second
  // lookup misses unplaced but finds Top here.
  std::map<std::string_view, Collector*, std::less<>> placed;
  Mappers mappers;
  for (const auto& group : table) {
    FuncsAndInterval g;
    for (auto name : group.names) {
      auto it = unplaced.find(name);
      if (it == unplaced.end()) {
        return std::unexpected(placed.contains(name)
                                   ? fmt::format("collector {} is named twice in the collector groups", name)
                                   : fmt::format("unknown collector {} in the collector groups", name));
      }
      g.Fs.push_back({std::string(kCollectorPrefix) + std::string(name), it->second});
      // Extracting the node invalidates the iterator, so the collector pointer is read from it
      // beforehand.
      placed.insert(unplaced.extract(it));
    }
    const int64_t period = group.period(cfg);
    // The scheduler divides by the period, so zero must not get through: 0 or -5 becomes 60, while
    // 15 stays 15.
    g.Interval = period > 0 ? period : kDefaultInterval;
    g.NeverBlocks = group.never_blocks;
    if (!g.Fs.empty()) mappers.push_back(std::move(g));
  }
  // Whatever is left was named by no row; the map is sorted, so the error cites the lowest name in
  // byte order, not the first one built.
  if (!unplaced.empty()) {
    return std::unexpected(fmt::format("collector {} is in no collector group", unplaced.begin()->first));
  }
  return mappers;
}

}  // namespace agent::metrics
