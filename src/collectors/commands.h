// Collectors over shell commands: listening ports, TCP states, the five
// busiest processes.
#pragma once

#include <string_view>

#include "collectors/context.h"
#include "host/command.h"
#include "metrics/collector.h"

namespace agent::collectors {

class PortCollector final : public metrics::Collector {
 public:
  explicit PortCollector(const CollectorContext& ctx, host::CommandRunner run = host::ShellRunner());

  std::string_view Name() const override { return "PortMetrics"; }

  // "sys.host.port.alive" (tag "port=<n>") for each monitored port of the
  // current list, in order: 1 when some socket listens on it. A command
  // that fails ends the pass with the values gathered so far.
  metrics::CollectResult Collect() override;

 private:
  const MonitorLists& lists_;
  const host::CommandRunner run_;
};

class SocketStatCollector final : public metrics::Collector {
 public:
  explicit SocketStatCollector(const CollectorContext&, host::CommandRunner run = host::ShellRunner());

  std::string_view Name() const override { return "SocketStatSummaryMetrics"; }

  // "sys.host.tcp.establish.count", ".timewait.count", ".closewait.count",
  // no tags; a state without connections is 0.
  metrics::CollectResult Collect() override;

 private:
  const host::CommandRunner run_;
};

class TopCollector final : public metrics::Collector {
 public:
  explicit TopCollector(const CollectorContext&, host::CommandRunner run = host::ShellRunner());

  std::string_view Name() const override { return "Top"; }

  // CPU, memory and open files of each of the five busiest processes,
  // tagged "pid=<pid>,process=<name>,user=<user>". Fails when top failed or
  // gave no row.
  metrics::CollectResult Collect() override;

 private:
  const host::CommandRunner run_;
};

}  // namespace agent::collectors
