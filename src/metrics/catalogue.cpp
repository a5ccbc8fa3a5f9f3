#include "metrics/catalogue.h"

#include "base/json.h"

namespace agent::metrics {

const MetricOverviewMap& MetricOverview() {
  static const MetricOverviewMap overview{
      {std::string(CPU),
       {CpuUsage, CpuIoWait, CpuIrq, CpuSoftIrq, CpuIdle, CpuUser, CpuNice, CpuSystem, CpuSteal, CpuGuest,
        CpuSoftIrqHigher50, CpuSoftIrqHigher70, CpuSoftIrqHigher85, CpuSoftIrqHigher90}},
      {std::string(DISK),
       {DiskUsed, DiskFree, DiskUsedPercent, DiskFreePercent, DiskFsReadOnly, DiskInodesFree, DiskInodesUsed,
        DiskInodesFreePercent, DiskInodesUsedPercent}},
      {std::string(IO),
       {DiskIoRead, DiskIoReadReq, DiskIoRrqm, DiskIoUtil, DiskIoWait, DiskIoWrite, DiskIoWriteReq, DiskIoWrqm}},
      {std::string(LOAD), {LoadAvg1Min, LoadAvg5Min, LoadAvg15Min}},
      {std::string(NET), {}},
      {std::string(MEM), {}},
      {std::string(SOCKET), {}},
      {std::string(PROC),
       {ProcETime, ProcOpenFile, ProcMemRss, ProcAlive, ProcMemUsage, ProcCpuUsage, ProcCountStatusR, ProcCountStatusD,
        ProcCountStatusS, ProcCountStatusZ}},
      {std::string(KLOG), {}},
      {std::string(SELF), {}},
  };
  return overview;
}

nlohmann::ordered_json MetricOverviewJson() {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [kind, entries] : MetricOverview()) {
    if (entries.empty()) {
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
