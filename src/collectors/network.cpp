/*
 * Feeds the interface history with samples and turns the stored pairs into metric values.
 * UpdateIfStats writes one sample and NetCollector::Collect reads the pairs later, so the
 * NetHistory they share is their one link. A first sample yields no values; rates need a second
 * one.
 */
#include "collectors/network.h"

#include "config/config.h"
#include "host/netdev.h"
#include "host/regexp_list.h"
#include "log/log.h"
#include "metrics/catalogue.h"

namespace agent::collectors {

std::expected<void, std::string> UpdateIfStats(std::string_view root, NetHistory& history, const base::Clock& clock) {
  const auto cfg = config::Current();
  auto records = host::NetIfs(root, host::Patterns(cfg->Collector.Ifaceprefix), clock);
  if (!records) {
    log::ERROR("[funcs][UpdateIfStats] collect iface stats failed:", records.error());
    return std::unexpected(std::move(records.error()));
  }
  history.UpdateIfStats(*records);
  return {};
}

NetCollector::NetCollector(const CollectorContext& ctx) : history_(ctx.histories.net), reporter_(ctx.gauges) {}

metrics::CollectResult NetCollector::Collect() {
  metrics::MetricValues values;
  const NetIfMap current = history_.GetIfStats();
  // Runs before the loop so that series of interfaces missing from this copy go away even when
  // nothing below yields a value.
  reporter_.Forget([&](const auto& labels) { return !current.contains(labels.at("iface")); });
  for (const auto& [iface, pair] : current) {
    if (!pair.previous) continue;
    // Tests the newest totals, not the difference: an interface that carried packets earlier but
    // is idle now still reports, with rates of 0.
    if (pair.newest->InPackages == 0 && pair.newest->OutPackages == 0) continue;
    const auto rates = ComputeNetRates(*pair.newest, *pair.previous);
    if (!rates) continue;
    auto link = reporter_.Of(values, {{"iface", iface}});
    link.Add(metrics::NetInBytes, rates->InBytes);
    link.Add(metrics::NetOutBytes, rates->OutBytes);
    link.Add(metrics::NetInPackets, rates->InPackets);
    link.Add(metrics::NetOutPackets, rates->OutPackets);
    link.Add(metrics::NetInErrors, rates->InErrors);
    link.Add(metrics::NetOutErrors, rates->OutErrors);
    link.Add(metrics::NetInDropped, rates->InDropped);
    link.Add(metrics::NetOutDropped, rates->OutDropped);
    // Names holding "vent" carry no link-share values, but their gauges are set.
    if (iface.find("vent") == std::string::npos) {
      link.Add(metrics::NetInPercent, rates->InPercent);
      link.Add(metrics::NetOutPercent, rates->OutPercent);
    } else {
      // The gauge is set without adding to `values`, so the share stays out of the returned list.
      link.SetGauge(metrics::NetInPercent, rates->InPercent);
      link.SetGauge(metrics::NetOutPercent, rates->OutPercent);
    }
    link.Add(metrics::NetInDroppedPercent, rates->InDroppedPercent);
    link.Add(metrics::NetOutDroppedPercent, rates->OutDroppedPercent);
  }
  if (values.empty()) return metrics::MissingValues();
  return values;
}

}  // namespace agent::collectors
