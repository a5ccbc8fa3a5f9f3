/*
 * Connects the disk sampler and the I/O collector through one DiskHistory. UpdateDiskStats reads
 * the counters and stores them; Collect later works from the stored pairs and reads no counters
 * itself, so a device stays unreported until the sampler has seen it twice.
 */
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

IoCollector::IoCollector(const CollectorContext& ctx) : history_(ctx.histories.disk), reporter_(ctx.gauges) {}

metrics::CollectResult IoCollector::Collect() {
  const auto cfg = config::Current();
  const auto& lists = cfg->Collector.Diskstats.DeviceName;
  metrics::MetricValues values;
  // Iterates over a copy that lives as long as the loop, so the sampler can store its next sample
  // meanwhile without changing the pairs in use.
  for (const auto& [device, pair] : history_.GetDiskStats()) {
    if (!patterns_.CheckRegexpList(device, host::Patterns(lists.Whitelist), true) ||
        !patterns_.CheckRegexpList(device, host::Patterns(lists.Blacklist), false)) {
      continue;
    }
    if (!pair.previous) continue;
    const auto rates = ComputeIoRates(*pair.newest, *pair.previous);
    if (!rates) continue;
    auto disk = reporter_.Of(values, {{"device", device}});
    disk.Add(metrics::DiskIoRead, rates->ReadBytes);
    disk.Add(metrics::DiskIoWrite, rates->WriteBytes);
    // The requests carry two numbers, the rate and the undivided difference for the gauge: 30
    // reads in 2 seconds give 15 and 30.
    disk.Add(metrics::DiskIoReadReq, rates->ReadRequests, rates->ReadRequestsDelta);
    disk.Add(metrics::DiskIoWriteReq, rates->WriteRequests, rates->WriteRequestsDelta);
    disk.Add(metrics::DiskIoWait, rates->Await);
    disk.Add(metrics::DiskIoRrqm, rates->ReadMerged);
    disk.Add(metrics::DiskIoWrqm, rates->WriteMerged);
    disk.Add(metrics::DiskIoUtil, rates->Util);
  }
  if (values.empty()) return metrics::MissingValues();
  return values;
}

}  // namespace agent::collectors
