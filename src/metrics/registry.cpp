#include "metrics/registry.h"

#include <mutex>

#include "metrics/counters.h"

namespace agent::metrics {
namespace {

constexpr char kConnHelp[] = "connections create nums";

GaugeFamily& AddGauge(const char* name, const char* help, prometheus::Registry& registry = *Registry()) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
}

prometheus::Gauge& AddPlainGauge(const char* name, const char* help, prometheus::Registry& registry = *Registry()) {
  return AddGauge(name, help, registry).Add({});
}

void CountAndSet(std::atomic<int64_t>& counter, prometheus::Family<prometheus::Gauge>& family, const char* label) {
  // Without the lock two dials racing could leave the gauge one behind the
  // counter (the later increment setting its value first).
  static std::mutex mu;
  std::lock_guard lock(mu);
  const int64_t now = counter.fetch_add(1) + 1;
  family.Add({{"connections", label}}).Set(static_cast<double>(now));
}

}  // namespace

const std::shared_ptr<prometheus::Registry>& Registry() {
  static const auto registry = std::make_shared<prometheus::Registry>();
  return registry;
}

const GaugeFamilies& Gauges() {
  static const GaugeFamilies families{
      .ProCpuUsage = AddGauge("sys_host_cpu_usage", "node cpu usage percent"),
      .ProCpuIowait = AddGauge("sys_host_cpu_iowait", "node cpu iowait percent"),
      .ProCpuIrq = AddGauge("sys_host_cpu_irq", "node cpu irq percent"),
      .ProCpuSoftIrq = AddGauge("sys_host_cpu_softirq", "node cpu soft irq percent"),
      .ProcCpuIdle = AddGauge("sys_host_cpu_idle", "node cpu idle percent"),
      .ProcCpuUser = AddGauge("sys_host_cpu_user", "node cpu user percent"),
      .ProcCpuNice = AddGauge("sys_host_cpu_nice", "node cpu nice percent"),
      .ProcCpuSystem = AddGauge("sys_host_cpu_system", "node cpu system percent"),
      .ProcCpuSteal = AddGauge("sys_host_cpu_steal", "node cpu steal percent"),
      .ProcCpuGuest = AddGauge("sys_host_cpu_guest", "node cpu guest percent"),
      .ProLoadAvg1Min = AddPlainGauge("sys_host_loadavg1min", "node load avg 1 min"),
      .ProLoadAvg5Min = AddPlainGauge("sys_host_loadavg5min", "node load avg 5 min"),
      .ProLoadAvg15Min = AddPlainGauge("sys_host_loadavg15min", "node load avg 15 min"),
      .TransferConnCreateNums = AddGauge("transfer_connections_create", kConnHelp),
      .HbsConnCreateNums = AddGauge("heartbeat_connections_create", kConnHelp),
  };
  return families;
}

MemGauges RegisterMemGauges(prometheus::Registry& registry) {
  return MemGauges{
      .ProMemUsed = AddPlainGauge("sys_host_memory_used", "node memory used", registry),
      .ProMemFree = AddPlainGauge("sys_host_memory_free", "node memory free", registry),
      .ProMemUsedPercent = AddPlainGauge("sys_host_memory_used_percent", "node memory used percent", registry),
      .ProMemFreePercent = AddPlainGauge("sys_host_memory_free_percent", "node memory free percent", registry),
  };
}

void CountTransferConnCreated() {
  CountAndSet(TransferCreateGrpcConnections, Gauges().TransferConnCreateNums, "TransferCreate");
}

void CountHbsConnCreated() { CountAndSet(HbsCreateGrpcConnections, Gauges().HbsConnCreateNums, "HbsCreate"); }

}  // namespace agent::metrics
