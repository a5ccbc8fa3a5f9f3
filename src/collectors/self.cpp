/*
 * Reports the agent's own health as gauge values through three independent collectors.
 * AgentCollector combines CPU percents that a sampler stored earlier with memory read at the
 * moment of the call, for the agent and then for its updater. The other two turn a check of the
 * configured download address and the shared retry counters into gauges. Unreadable CPU or memory
 * becomes 0, so a failed reading does not suppress the remaining values.
 */
#include "collectors/self.h"

#include <unistd.h>

#include <utility>

#include "base/parse.h"
#include "collectors/check_addr.h"
#include "config/config.h"
#include "host/process.h"
#include "log/log.h"

namespace agent::collectors {
namespace {}  // namespace

// The shift divides by 1048576 and drops the remainder: 52428799 bytes, one short of 50 MiB, give
// 49.
std::expected<int32_t, std::string> GetMemUsage(int32_t pid, std::string_view root) {
  const auto rss = host::ReadRssBytes(root, pid);
  if (!rss) return std::unexpected(rss.error());
  return static_cast<int32_t>(*rss >> 20);
}

// The root is copied, but the CPU history is held by reference, so it must outlive this collector.
AgentCollector::AgentCollector(const CollectorContext& ctx, UpdaterLookup updater)
    : root_(ctx.host_root), cpu_(ctx.histories.process_cpu), updater_(std::move(updater)) {}

metrics::CollectResult AgentCollector::Collect() {
  const int32_t pid = ::getpid();
  const auto own_cpu = cpu_.Get(pid);
  if (!own_cpu) log::ERROR("[funcs][AgentMetrics] get agent cpu by pid failed:", own_cpu.error());
  metrics::MetricValues values{metrics::NewGaugeValue(metrics::AgentAlive, 1),
                               metrics::NewGaugeValue(metrics::AgentCpuUsage, own_cpu.value_or(0)),
                               metrics::NewGaugeValue(metrics::AgentMemUsed, GetMemUsage(pid, root_).value_or(0))};
  const auto updater_pid = updater_();
  // No running updater ends up here too: the three values of the agent are still reported and the
  // updater's two are left out.
  if (!updater_pid) {
    log::ERROR("[funcs][AgentMetrics] get agent update pid failed:", updater_pid.error());
    return values;
  }
  // A pid text that does not parse becomes 0, and the two updater gauges are then looked up for
  // pid 0.
  const int32_t upid = base::ParseNumber<int32_t>(*updater_pid).value_or(0);
  const auto update_cpu = cpu_.Get(upid);
  if (!update_cpu) log::ERROR("[funcs][AgentMetrics] get agent update cpu by pid failed:", update_cpu.error());
  values.push_back(metrics::NewGaugeValue(metrics::AgentUpdateCpuUsage, update_cpu.value_or(0)));
  values.push_back(metrics::NewGaugeValue(metrics::AgentUpdateMemUsed, GetMemUsage(upid, root_).value_or(0)));
  return values;
}

metrics::CollectResult AgentAddrCollector::Collect() {
  // The snapshot is taken anew on each call, so a reloaded address counts from the next
  // collection. The temporary pointer keeps the record alive until CheckAddr returns.
  const bool ok = CheckAddr(config::Current()->Plugin.Wget);
  return metrics::MetricValues{metrics::NewGaugeValue(metrics::AgentAddrResolution, ok ? 0 : 1)};
}

metrics::CollectResult AgentRetryCollector::Collect() {
  // The two counters are loaded one after the other, so they need not belong to the same instant.
  return metrics::MetricValues{
      metrics::NewGaugeValue(metrics::AgentRetry, static_cast<double>(stats_.TransferRetryNum.load())),
      metrics::NewGaugeValue(metrics::AgentGrayRetry, static_cast<double>(stats_.TransferGrayRetryNum.load()))};
}

}  // namespace agent::collectors
