/*
 * Turns the results of host commands into gauge values. Each collector keeps the runner it was
 * built with and hands it to a host helper on every pass, so a test can supply its own runner. The
 * collectors differ in how they treat a failed command: the port pass keeps what it has, the other
 * two return an error.
 */
#include "collectors/commands.h"

#include <utility>

#include <fmt/format.h>

#include "host/sockets.h"
#include "host/top.h"

namespace agent::collectors {
namespace {}  // namespace

PortCollector::PortCollector(const CollectorContext& ctx, host::CommandRunner run)
    : lists_(ctx.histories.monitored), run_(std::move(run)) {}

metrics::CollectResult PortCollector::Collect() {
  metrics::MetricValues values;
  // One snapshot serves the whole pass, so the loop works on a single list of ports.
  const auto targets = lists_.Snapshot();
  for (const uint32_t port : targets->Ports) {
    const auto listening = host::PortListening(port, run_);
    // The pass still succeeds: with ports 80, 443 and 8080 and a failure at 443, only 80 is
    // reported, and the other two get no value rather than 0.
    if (!listening) break;
    values.push_back(metrics::NewGaugeValue(metrics::PortAlive, *listening ? 1 : 0, fmt::format("port={}", port)));
  }
  return values;
}

SocketStatCollector::SocketStatCollector(const CollectorContext&, host::CommandRunner run) : run_(std::move(run)) {}

metrics::CollectResult SocketStatCollector::Collect() {
  const auto states = host::SocketStatSummary(run_);
  // An empty error text marks a timeout, so this test must come before the general one, which
  // would turn it into a collection error.
  if (!states && states.error().empty()) return metrics::MissingValues();  // timed out, logged
  if (!states) return std::unexpected("[funcs][SocketStatSummaryMetrics] get ss info failed: " + states.error());
  return metrics::MetricValues{metrics::NewGaugeValue(metrics::TcpEstablished, states->Estab),
                               metrics::NewGaugeValue(metrics::TcpTimeWait, states->TimeWait),
                               metrics::NewGaugeValue(metrics::TcpCloseWait, states->CloseWait)};
}

TopCollector::TopCollector(const CollectorContext&, host::CommandRunner run) : run_(std::move(run)) {}

metrics::CollectResult TopCollector::Collect() {
  const auto rows = host::Top(run_);
  if (!rows) return std::unexpected("[funcs][Top] get top5 info failed: " + rows.error());
  if (rows->empty()) return metrics::MissingValues();
  metrics::MetricValues values;
  for (const auto& row : *rows) {
    const std::string tag = fmt::format("pid={},process={},user={}", row.Pid, row.Process, row.User);
    values.push_back(metrics::NewGaugeValue(metrics::TopProcessCpuUsage, row.Cpu, tag));
    values.push_back(metrics::NewGaugeValue(metrics::TopProcessMemUsage, row.Mem, tag));
    values.push_back(metrics::NewGaugeValue(metrics::TopProcessOpenFile, row.File, tag));
  }
  return values;
}

}  // namespace agent::collectors
