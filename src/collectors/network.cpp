#include "collectors/network.h"

#include "config/config.h"
#include "host/netdev.h"
#include "host/regexp_list.h"
#include "log/log.h"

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

NetCollector::NetCollector(const CollectorContext& ctx) : history_(ctx.histories.net), gauges_(ctx.gauges.families()) {}

const NetCollector::Series& NetCollector::GaugesOf(const std::string& iface) {
  auto it = series_.find(iface);
  if (it != series_.end()) return it->second;
  const std::map<std::string, std::string> labels{{"iface", iface}};
  const Series series = {&gauges_.ProNetInBytes.Add(labels), &gauges_.ProNetOutBytes.Add(labels),
                         &gauges_.ProNetInPercent.Add(labels), &gauges_.ProNetOutPercent.Add(labels)};
  return series_.emplace(iface, series).first->second;
}

void NetCollector::DropGone(const NetIfMap& current) {
  for (auto it = series_.begin(); it != series_.end();) {
    if (current.contains(it->first)) {
      ++it;
      continue;
    }
    const Series& g = it->second;
    gauges_.ProNetInBytes.Remove(g[0]);
    gauges_.ProNetOutBytes.Remove(g[1]);
    gauges_.ProNetInPercent.Remove(g[2]);
    gauges_.ProNetOutPercent.Remove(g[3]);
    it = series_.erase(it);
  }
}

metrics::CollectResult NetCollector::Collect() {
  metrics::MetricValues values;
  const NetIfMap current = history_.GetIfStats();
  DropGone(current);
  for (const auto& [iface, pair] : current) {
    if (!pair.previous) continue;
    if (pair.newest->InPackages == 0 && pair.newest->OutPackages == 0) continue;
    const auto rates = ComputeNetRates(*pair.newest, *pair.previous);
    if (!rates) continue;
    const std::string tags[] = {"iface=" + iface};
    auto add = [&](std::string_view metric, double value) {
      values.push_back(metrics::NewMetricValue(metric, metrics::kGauge, tags, value));
    };
    add("sys.host.net.in.bytes", rates->InBytes);
    add("sys.host.net.out.bytes", rates->OutBytes);
    add("sys.host.net.in.packets", rates->InPackets);
    add("sys.host.net.out.packets", rates->OutPackets);
    add("sys.host.net.in.errors", rates->InErrors);
    add("sys.host.net.out.errors", rates->OutErrors);
    add("sys.host.net.in.dropped", rates->InDropped);
    add("sys.host.net.out.dropped", rates->OutDropped);
    // Names holding "vent" carry no link-share values.
    if (iface.find("vent") == std::string::npos) {
      add("sys.host.net.in.percent", rates->InPercent);
      add("sys.host.net.out.percent", rates->OutPercent);
    }
    add("sys.host.net.in.dropped.percent", rates->InDroppedPercent);
    add("sys.host.net.out.dropped.percent", rates->OutDroppedPercent);
    const Series& g = GaugesOf(iface);
    g[0]->Set(rates->InBytes);
    g[1]->Set(rates->OutBytes);
    g[2]->Set(rates->InPercent);
    g[3]->Set(rates->OutPercent);
  }
  if (values.empty()) return metrics::MissingValues();
  return values;
}

}  // namespace agent::collectors
