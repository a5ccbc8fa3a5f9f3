/*
 * Measures the capacity of the selected mounts: each pass lists them, calls statfs for one after
 * another and turns the answers into metric values. An unreadable mounts table ends the pass with
 * an error, whereas a failing mount costs only its own values. The pattern cache and the last
 * logged table source carry over from pass to pass.
 */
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
    : root_(ctx.host_root), reporter_(ctx.gauges), statfs_(statfs_limit, std::move(statfs_fn)) {}

void DfCollector::ReportSource(const host::MountSource& source) {
  // An empty optional equals neither true nor false, so the first call logs whichever table was
  // used; later calls log only when the flag differs.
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
  // Comes before the check for failure, so the choice of table is logged even when listing the
  // mounts fails.
  ReportSource(source);
  if (!mounts)
    return std::unexpected(fmt::format("[funcs][DfMetrics] get disk mount point failed: {}", mounts.error()));
  metrics::MetricValues values;
  for (const auto& mount : *mounts) {
    // The mounts table escapes blanks and the like (\040); statfs needs the
    // real path.
    std::string path = host::DecodeMountEscapes(mount.MountPoint);
    // Makes the mount point relative before it is joined to the root: "/data" becomes "data", and
    // "/" becomes an empty path.
    if (path.starts_with('/')) path.erase(0, 1);
    auto stats = statfs_.Call(host::UnderRoot(root_, path).string());
    if (!stats) {
      log::ERROR("[funcs][DfMetrics] collect disk capacity failed:", stats.error(), mount.MountDevice,
                 mount.MountPoint);
      continue;
    }
    const host::DeviceUsage usage = host::BuildDeviceUsage(mount, *stats);
    if (usage.BlocksAll == 0) continue;  // pseudo file systems
    // A file system without inodes has no gauges.
    auto fs = reporter_.Of(values, {{"device", usage.MountDevice}, {"mount", usage.MountPoint}}, usage.InodesAll != 0);
    fs.Add(metrics::DiskUsed, static_cast<double>(usage.BlocksUsed));
    fs.Add(metrics::DiskFree, static_cast<double>(usage.BlocksFree));
    fs.Add(metrics::DiskUsedPercent, usage.BlocksUsedPercent);
    fs.Add(metrics::DiskFreePercent, usage.BlocksFreePercent);
    fs.Add(metrics::DiskFsReadOnly, usage.ReadOnly);
    // The block values added above stay in the result. File systems such as btrfs report no inode
    // total, and zeros here would look like exhausted inodes.
    if (usage.InodesAll == 0) continue;
    fs.Add(metrics::DiskInodesUsed, static_cast<double>(usage.InodesUsed));
    fs.Add(metrics::DiskInodesFree, static_cast<double>(usage.InodesFree));
    fs.Add(metrics::DiskInodesUsedPercent, usage.InodesUsedPercent);
    fs.Add(metrics::DiskInodesFreePercent, usage.InodesFreePercent);
  }
  if (values.empty()) return metrics::MissingValues();
  return values;
}

}  // namespace agent::collectors
