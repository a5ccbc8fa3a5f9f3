#include "metrics/registry.h"

namespace agent::metrics {
namespace {

constexpr char kConnHelp[] = "connections create nums";

GaugeFamily& AddGauge(prometheus::Registry& registry, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
}

prometheus::Gauge& AddPlainGauge(prometheus::Registry& registry, const char* name, const char* help) {
  return AddGauge(registry, name, help).Add({});
}

GaugeFamilies RegisterFamilies(prometheus::Registry& r) {
  return GaugeFamilies{
      .ProCpuUsage = AddGauge(r, "sys_host_cpu_usage", "node cpu usage percent"),
      .ProCpuIowait = AddGauge(r, "sys_host_cpu_iowait", "node cpu iowait percent"),
      .ProCpuIrq = AddGauge(r, "sys_host_cpu_irq", "node cpu irq percent"),
      .ProCpuSoftIrq = AddGauge(r, "sys_host_cpu_softirq", "node cpu soft irq percent"),
      .ProcCpuIdle = AddGauge(r, "sys_host_cpu_idle", "node cpu idle percent"),
      .ProcCpuUser = AddGauge(r, "sys_host_cpu_user", "node cpu user percent"),
      .ProcCpuNice = AddGauge(r, "sys_host_cpu_nice", "node cpu nice percent"),
      .ProcCpuSystem = AddGauge(r, "sys_host_cpu_system", "node cpu system percent"),
      .ProcCpuSteal = AddGauge(r, "sys_host_cpu_steal", "node cpu steal percent"),
      .ProcCpuGuest = AddGauge(r, "sys_host_cpu_guest", "node cpu guest percent"),
      .ProIoReadRequests = AddGauge(r, "sys_host_disk_io_read_requests", "node disk read iops"),
      .ProIoWriteRequests = AddGauge(r, "sys_host_disk_io_write_requests", "node disk write iops"),
      .ProIoUtil = AddGauge(r, "sys_host_disk_io_util", "node disk io util"),
      .ProDfFree = AddGauge(r, "sys_host_disk_df_free", "node disk df free"),
      .ProDfUsed = AddGauge(r, "sys_host_disk_df_used", "node disk df used"),
      .ProDfFreePercent = AddGauge(r, "sys_host_disk_df_free_percent", "node disk df free percent"),
      .ProDfUsedPercent = AddGauge(r, "sys_host_disk_df_used_percent", "node disk df used percent"),
      .ProInodesFree = AddGauge(r, "sys_host_disk_inodes_free", "node disk inodes free"),
      .ProInodesUsed = AddGauge(r, "sys_host_disk_inodes_used", "node disk inodes used"),
      .ProInodesFreePercent = AddGauge(r, "sys_host_disk_inodes_free_percent", "node disk inodes free percent"),
      .ProInodesUsedPercent = AddGauge(r, "sys_host_disk_inodes_used_percent", "node disk inodes used percent"),
      .ProIoReadBytes = AddGauge(r, "sys_host_disk_io_read_bytes", "node disk io read bytes"),
      .ProIoWriteBytes = AddGauge(r, "sys_host_disk_io_Write_bytes", "node disk io write bytes"),
      .ProNetInBytes = AddGauge(r, "sys_host_net_in_bytes", "node net in bytes"),
      .ProNetOutBytes = AddGauge(r, "sys_host_net_out_bytes", "node net out bytes"),
      .ProNetInPercent = AddGauge(r, "sys_host_net_in_percent", "node net in percent"),
      .ProNetOutPercent = AddGauge(r, "sys_host_net_out_percent", "node net out percent"),
      .ProLoadAvg1Min = AddPlainGauge(r, "sys_host_loadavg1min", "node load avg 1 min"),
      .ProLoadAvg5Min = AddPlainGauge(r, "sys_host_loadavg5min", "node load avg 5 min"),
      .ProLoadAvg15Min = AddPlainGauge(r, "sys_host_loadavg15min", "node load avg 15 min"),
      .ProProcessAlive = AddGauge(r, "sys_host_process_alive", ""),
      .TransferConnCreateNums = AddGauge(r, "transfer_connections_create", kConnHelp),
      .HbsConnCreateNums = AddGauge(r, "heartbeat_connections_create", kConnHelp),
  };
}

}  // namespace

GaugeRegistry::GaugeRegistry()
    : registry_(std::make_shared<prometheus::Registry>()),
      families_(RegisterFamilies(*registry_)),
      collector_duration_(AddGauge(*registry_, "sys_host_collector_last_duration_seconds",
                                   "seconds the last call of the collector took")),
      collector_calls_(prometheus::BuildCounter()
                           .Name("sys_host_collector_calls_total")
                           .Help("calls of the collector, by whether it reported or failed")
                           .Register(*registry_)) {}

CollectorHealth GaugeRegistry::HealthOf(const std::string& collector) {
  // Family::Add returns the series already there for the same labels.
  return CollectorHealth{
      .last_duration = collector_duration_.Add({{"collector", collector}}),
      .succeeded = collector_calls_.Add({{"collector", collector}, {"result", "success"}}),
      .failed = collector_calls_.Add({{"collector", collector}, {"result", "failure"}}),
  };
}

MemGauges GaugeRegistry::RegisterMemGauges() {
  auto& r = *registry_;
  return MemGauges{
      .ProMemUsed = AddPlainGauge(r, "sys_host_memory_used", "node memory used"),
      .ProMemFree = AddPlainGauge(r, "sys_host_memory_free", "node memory free"),
      .ProMemUsedPercent = AddPlainGauge(r, "sys_host_memory_used_percent", "node memory used percent"),
      .ProMemFreePercent = AddPlainGauge(r, "sys_host_memory_free_percent", "node memory free percent"),
  };
}

void GaugeRegistry::CountAndSet(std::atomic<int64_t>& counter, GaugeFamily& family, const char* label) {
  std::lock_guard lock(conn_mu_);
  const int64_t now = counter.fetch_add(1) + 1;
  family.Add({{"connections", label}}).Set(static_cast<double>(now));
}

void GaugeRegistry::CountTransferConnCreated(Statistics& stats) {
  CountAndSet(stats.TransferCreateGrpcConnections, families_.TransferConnCreateNums, "TransferCreate");
}

void GaugeRegistry::CountHbsConnCreated(Statistics& stats) {
  CountAndSet(stats.HbsCreateGrpcConnections, families_.HbsConnCreateNums, "HbsCreate");
}

}  // namespace agent::metrics
