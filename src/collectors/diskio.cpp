#include "collectors/diskio.h"

#include "config/config.h"
#include "host/diskstats.h"
#include "log/log.h"
#include "metrics/catalogue.h"

namespace agent::collectors {

std::expected<void, std::string> UpdateDiskStats(std::string_view root, const host::KernelRelease& release,
                                                 DiskHistory& history, const base::Clock& clock) {
  auto records = host::ListDiskStats(root, *release.Get(), clock);
  if (!records) {
    log::ERROR("[func][UpdateDiskStats] collect disk stats failed:", records.error());
    return std::unexpected(std::move(records.error()));
  }
  history.UpdateDiskStats(*records);
  return {};
}

IoCollector::IoCollector(const CollectorContext& ctx) : history_(ctx.histories.disk), gauges_(ctx.gauges.families()) {}

const IoCollector::Series& IoCollector::GaugesOf(const std::string& device) {
  auto it = series_.find(device);
  if (it != series_.end()) return it->second;
  const std::map<std::string, std::string> labels{{"device", device}};
  const Series series = {&gauges_.ProIoReadRequests.Add(labels), &gauges_.ProIoWriteRequests.Add(labels),
                         &gauges_.ProIoUtil.Add(labels), &gauges_.ProIoReadBytes.Add(labels),
                         &gauges_.ProIoWriteBytes.Add(labels)};
  return series_.emplace(device, series).first->second;
}

metrics::CollectResult IoCollector::Collect() {
  const auto cfg = config::Current();
  const auto& lists = cfg->Collector.Diskstats.DeviceName;
  metrics::MetricValues values;
  for (const auto& [device, pair] : history_.GetDiskStats()) {
    if (!patterns_.CheckRegexpList(device, host::Patterns(lists.Whitelist), true) ||
        !patterns_.CheckRegexpList(device, host::Patterns(lists.Blacklist), false)) {
      continue;
    }
    if (!pair.previous) continue;
    const auto rates = ComputeIoRates(*pair.newest, *pair.previous);
    if (!rates) continue;
    const std::string tags[] = {"device=" + device};
    auto add = [&](std::string_view metric, double value) {
      values.push_back(metrics::NewMetricValue(metric, metrics::kGauge, tags, value));
    };
    add(metrics::DiskIoRead.Name, rates->ReadBytes);
    add(metrics::DiskIoWrite.Name, rates->WriteBytes);
    add(metrics::DiskIoReadReq.Name, rates->ReadRequests);
    add(metrics::DiskIoWriteReq.Name, rates->WriteRequests);
    add(metrics::DiskIoWait.Name, rates->Await);
    add(metrics::DiskIoRrqm.Name, rates->ReadMerged);
    add(metrics::DiskIoWrqm.Name, rates->WriteMerged);
    const Series& g = GaugesOf(device);
    g[0]->Set(rates->ReadRequestsDelta);
    g[1]->Set(rates->WriteRequestsDelta);
    g[2]->Set(rates->Util);
    g[3]->Set(rates->ReadBytes);
    g[4]->Set(rates->WriteBytes);
    add(metrics::DiskIoUtil.Name, rates->Util);
  }
  if (values.empty()) return metrics::MissingValues();
  return values;
}

}  // namespace agent::collectors
