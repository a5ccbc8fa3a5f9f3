/*
 * Gathers the metric constants into one ordered table and derives the grouped listing from it.
 * Metrics() exposes the table, MetricOverview() groups the entries that have a kind on first use
 * and keeps the result, and the JSON and text forms are built anew from that map on each call.
 * Nothing changes the map once it is built, so concurrent readers need no lock.
 */
#include "metrics/catalogue.h"

#include "base/json.h"

namespace agent::metrics {

std::span<const Metric* const> Metrics() {
  // Static storage keeps the returned span valid after the call. Entries of one kind are listed in
  // this order.
  static constexpr const Metric* kMetrics[] = {
      &CpuUsage,
      &CpuIoWait,
      &CpuIrq,
      &CpuSoftIrq,
      &CpuIdle,
      &CpuUser,
      &CpuNice,
      &CpuSystem,
      &CpuSteal,
      &CpuGuest,
      &CpuSoftIrqHigher50,
      &CpuSoftIrqHigher70,
      &CpuSoftIrqHigher85,
      &CpuSoftIrqHigher90,
      &DiskUsed,
      &DiskFree,
      &DiskUsedPercent,
      &DiskFreePercent,
      &DiskFsReadOnly,
      &DiskInodesFree,
      &DiskInodesUsed,
      &DiskInodesFreePercent,
      &DiskInodesUsedPercent,
      &DiskIoRead,
      &DiskIoReadReq,
      &DiskIoRrqm,
      &DiskIoUtil,
      &DiskIoWait,
      &DiskIoWrite,
      &DiskIoWriteReq,
      &DiskIoWrqm,
      &LoadAvg1Min,
      &LoadAvg5Min,
      &LoadAvg15Min,
      &ProcETime,
      &ProcOpenFile,
      &ProcMemRss,
      &ProcAlive,
      &ProcMemUsage,
      &ProcCpuUsage,
      &ProcCountStatusR,
      &ProcCountStatusD,
      &ProcCountStatusS,
      &ProcCountStatusZ,
      &ProcCountUsedPercent,
      &ProcTotalCount,
      &MemUsed,
      &MemFree,
      &MemUsedPercent,
      &MemFreePercent,
      &MemSwapUsed,
      &MemSwapFree,
      &MemSwapFreePercent,
      &MemSwapUsedPercent,
      &NetInBytes,
      &NetOutBytes,
      &NetInPackets,
      &NetOutPackets,
      &NetInErrors,
      &NetOutErrors,
      &NetInDropped,
      &NetOutDropped,
      &NetInPercent,
      &NetOutPercent,
      &NetInDroppedPercent,
      &NetOutDroppedPercent,
      &TcpEstablished,
      &TcpTimeWait,
      &TcpCloseWait,
      &PortAlive,
      &TopProcessCpuUsage,
      &TopProcessMemUsage,
      &TopProcessOpenFile,
      &OpenFileUsed,
      &OpenFileUsedPercent,
      &OpenFileMax,
      &KernelLog,
      &AgentAlive,
      &AgentCpuUsage,
      &AgentMemUsed,
      &AgentUpdateCpuUsage,
      &AgentUpdateMemUsed,
      &AgentAddrResolution,
      &AgentRetry,
      &AgentGrayRetry,
      &FilledDataVolume,
  };
  return kMetrics;
}

const MetricOverviewMap& MetricOverview() {
  static const MetricOverviewMap overview = [] {
    MetricOverviewMap out;
    // Creates a key for each kind, even one that gets no entry. The loop below relies on it: the
    // result of find() is dereferenced unchecked, so a metric with a new kind needs that kind in
    // this list too.
    for (const MetricType kind : {CPU, DISK, IO, LOAD, NET, MEM, SOCKET, PROC, KLOG, SELF}) out[std::string(kind)];
    for (const Metric* metric : Metrics()) {
      if (!metric->Kind.empty()) out.find(metric->Kind)->second.push_back(*metric);
    }
    return out;
  }();
  return overview;
}

nlohmann::ordered_json MetricOverviewJson() {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [kind, entries] : MetricOverview()) {
    if (entries.empty()) {
      // With the present table, memory, net, socket, kernel_log and self_monitor have no listed
      // metric and come out as null.
      out[kind] = nullptr;
      continue;
    }
    auto list = nlohmann::ordered_json::array();
    for (const auto& m : entries) {
      list.push_back({{"Name", m.Name}, {"NameCHN", m.NameCHN}, {"Annotation", m.Annotation}});
    }
    out[kind] = std::move(list);
  }
  return out;
}

std::string MetricOverviewText() { return base::DumpJson(MetricOverviewJson()); }

}  // namespace agent::metrics
