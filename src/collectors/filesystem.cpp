#include "collectors/filesystem.h"

#include <array>

#include <fmt/format.h>

#include "config/config.h"
#include "host/filesystem.h"
#include "host/read_file.h"
#include "log/log.h"
#include "metrics/catalogue.h"

namespace agent::collectors {

DfCollector::DfCollector(const CollectorContext& ctx, std::chrono::milliseconds statfs_limit,
                         host::BoundedStatfs::StatfsFn statfs_fn)
    : root_(ctx.host_root), gauges_(ctx.gauges.families()), statfs_(statfs_limit, std::move(statfs_fn)) {}

const DfCollector::Series& DfCollector::GaugesOf(const std::string& device, const std::string& mount) {
  auto key = std::make_pair(device, mount);
  auto it = series_.find(key);
  if (it != series_.end()) return it->second;
  const std::map<std::string, std::string> labels{{"device", device}, {"mount", mount}};
  const Series series = {&gauges_.ProDfFree.Add(labels),
                         &gauges_.ProDfUsed.Add(labels),
                         &gauges_.ProDfFreePercent.Add(labels),
                         &gauges_.ProDfUsedPercent.Add(labels),
                         &gauges_.ProInodesFree.Add(labels),
                         &gauges_.ProInodesUsed.Add(labels),
                         &gauges_.ProInodesFreePercent.Add(labels),
                         &gauges_.ProInodesUsedPercent.Add(labels)};
  return series_.emplace(std::move(key), series).first->second;
}

void DfCollector::ReportSource(const host::MountSource& source) {
  if (reported_host_ == source.host) return;
  reported_host_ = source.host;
  if (source.host) {
    log::INFO("[funcs][DfMetrics] mounts are read from the host's table /proc/1/mounts");
  } else {
    log::WARNF("[funcs][DfMetrics] the host's mount table cannot be read ({}), the agent's own /proc/mounts is used",
               source.host_error);
  }
}

metrics::CollectResult DfCollector::Collect() {
  const auto cfg = config::Current();
  host::MountSource source;
  auto mounts = host::ListMountPoint(root_, cfg->Collector.Filesys, patterns_, &source);
  ReportSource(source);
  if (!mounts)
    return std::unexpected(fmt::format("[funcs][DfMetrics] get disk mount point failed: {}", mounts.error()));
  metrics::MetricValues values;
  for (const auto& mount : *mounts) {
    // The mounts table escapes blanks and the like (\040); statfs needs the
    // real path.
    std::string path = host::DecodeMountEscapes(mount.MountPoint);
    if (path.starts_with('/')) path.erase(0, 1);
    auto stats = statfs_.Call(host::UnderRoot(root_, path).string());
    if (!stats) {
      log::ERROR("[funcs][DfMetrics] collect disk capacity failed:", stats.error(), mount.MountDevice,
                 mount.MountPoint);
      continue;
    }
    const host::DeviceUsage usage = host::BuildDeviceUsage(mount, *stats);
    if (usage.BlocksAll == 0) continue;  // pseudo file systems
    const std::string tags[] = {"device=" + usage.MountDevice + ",mount=" + usage.MountPoint};
    auto add = [&](std::string_view metric, double value) {
      values.push_back(metrics::NewMetricValue(metric, metrics::kGauge, tags, value));
    };
    add(metrics::DiskUsed.Name, static_cast<double>(usage.BlocksUsed));
    add(metrics::DiskFree.Name, static_cast<double>(usage.BlocksFree));
    add(metrics::DiskUsedPercent.Name, usage.BlocksUsedPercent);
    add(metrics::DiskFreePercent.Name, usage.BlocksFreePercent);
    add(metrics::DiskFsReadOnly.Name, usage.ReadOnly);
    if (usage.InodesAll == 0) continue;
    add(metrics::DiskInodesUsed.Name, static_cast<double>(usage.InodesUsed));
    add(metrics::DiskInodesFree.Name, static_cast<double>(usage.InodesFree));
    add(metrics::DiskInodesUsedPercent.Name, usage.InodesUsedPercent);
    add(metrics::DiskInodesFreePercent.Name, usage.InodesFreePercent);
    const Series& g = GaugesOf(usage.MountDevice, usage.MountPoint);
    g[0]->Set(static_cast<double>(usage.BlocksFree));
    g[1]->Set(static_cast<double>(usage.BlocksUsed));
    g[2]->Set(usage.BlocksFreePercent);
    g[3]->Set(usage.BlocksUsedPercent);
    g[4]->Set(static_cast<double>(usage.InodesFree));
    g[5]->Set(static_cast<double>(usage.InodesUsed));
    g[6]->Set(usage.InodesFreePercent);
    g[7]->Set(usage.InodesUsedPercent);
  }
  if (values.empty()) return metrics::MissingValues();
  return values;
}

}  // namespace agent::collectors
