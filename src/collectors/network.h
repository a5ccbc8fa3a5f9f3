// Network-interface rates from the interface history, and the sampler step
// that feeds it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "collectors/context.h"
#include "collectors/net_history.h"
#include "metrics/collector.h"
#include "metrics/reporter.h"

namespace agent::collectors {

// One sample of <root>/proc/net/dev (interfaces named by
// collector.ifaceprefix) into `history`; a failed read is logged and leaves
// the history as it was.
std::expected<void, std::string> UpdateIfStats(std::string_view root, NetHistory& history, const base::Clock& clock);

class NetCollector final : public metrics::Collector {
 public:
  // Reports from the interface history of ctx.histories.
  explicit NetCollector(const CollectorContext& ctx);
  NetCollector(const NetCollector&) = delete;
  NetCollector& operator=(const NetCollector&) = delete;

  std::string_view Name() const override { return "NetMetrics"; }

  // Per interface with two samples a whole second or more apart whose
  // newest one has carried packets, tagged "iface=<name>": bytes, packets
  // and errors per second in and out, dropped in and out, the link share in
  // and out (not for names containing "vent"), the dropped share in and
  // out; sets the four gauges. The series of an interface that has left
  // the history are removed. Fails when no interface yields a value.
  metrics::CollectResult Collect() override;

 private:
  const NetHistory& history_;
  metrics::Reporter reporter_;
};

}  // namespace agent::collectors
