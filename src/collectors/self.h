// The agent's own health: alive, CPU and memory of itself and its updater,
// reachability of the download address, retries to the transfers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "collectors/context.h"
#include "collectors/process_samplers.h"
#include "metrics/collector.h"

namespace agent::collectors {

// Resident size in MiB, rounded down.
[[nodiscard]] std::expected<int32_t, std::string> GetMemUsage(int32_t pid, std::string_view root = "/");

class AgentCollector final : public metrics::Collector {
 public:
  explicit AgentCollector(const CollectorContext& ctx, UpdaterLookup updater = GetUpdaterPid);

  std::string_view Name() const override { return "AgentMetrics"; }

  // "sys.host.agent.alive" 1, ".cpu.usage", ".memory.used"; then, when
  // exactly one updater runs, "sys.host.agentupdate.cpu.usage" and
  // ".memory.used". CPU comes from the sampled history (0 until measured),
  // memory in MiB (0 when it cannot be read).
  metrics::CollectResult Collect() override;

 private:
  const std::string root_;
  const ProcessCpuHistory& cpu_;
  const UpdaterLookup updater_;
};

class AgentAddrCollector final : public metrics::Collector {
 public:
  explicit AgentAddrCollector(const CollectorContext&) {}

  std::string_view Name() const override { return "AgentAddrResolution"; }

  // "sys.host.agent.addr.resolution": 0 when plugin.wget answered, else 1.
  metrics::CollectResult Collect() override;
};

class AgentRetryCollector final : public metrics::Collector {
 public:
  explicit AgentRetryCollector(const CollectorContext& ctx) : stats_(ctx.stats) {}

  std::string_view Name() const override { return "AgentRetry"; }

  // "sys.host.agent.retry" and "sys.host.agent.gray.retry": retries to the
  // main and the gray transfer since start.
  metrics::CollectResult Collect() override;

 private:
  const metrics::Statistics& stats_;
};

}  // namespace agent::collectors
