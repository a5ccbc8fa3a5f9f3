// The gauge registry: the metrics registry of the agent and its gauge
// families.
//
// One object, owned by the runtime and handed to the collectors and clients
// that set gauges; the local API exposes registry(). Every family is created
// in the constructor, because prometheus-cpp throws on bad names and a
// family must exist before anything sets it. A family's labelled series
// appears only when first set, so the exposition leaves out families that
// nothing has set yet.
//
// A new gauge family: a member in GaugeFamilies and one line in the
// constructor (registry.cpp); the order of the lines is that of the
// exposition.
#pragma once

#include <memory>
#include <mutex>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "metrics/statistics.h"

namespace agent::metrics {

using GaugeFamily = prometheus::Family<prometheus::Gauge>;

// In the order of registration, which is the order of the exposition.
struct GaugeFamilies {
  // sys_host_cpu_*{cpu="cpu0"}: percent of the last sampling second per CPU
  // line ("cpu" is the whole host).
  GaugeFamily& ProCpuUsage;
  GaugeFamily& ProCpuIowait;
  GaugeFamily& ProCpuIrq;
  GaugeFamily& ProCpuSoftIrq;
  GaugeFamily& ProcCpuIdle;
  GaugeFamily& ProcCpuUser;
  GaugeFamily& ProcCpuNice;
  GaugeFamily& ProcCpuSystem;
  GaugeFamily& ProcCpuSteal;
  GaugeFamily& ProcCpuGuest;
  // sys_host_disk_io_read_requests, _write_requests, _util{device="sda"}
  GaugeFamily& ProIoReadRequests;
  GaugeFamily& ProIoWriteRequests;
  GaugeFamily& ProIoUtil;
  // sys_host_disk_df_* and sys_host_disk_inodes_*{device="/dev/sda1",mount="/"}
  GaugeFamily& ProDfFree;
  GaugeFamily& ProDfUsed;
  GaugeFamily& ProDfFreePercent;
  GaugeFamily& ProDfUsedPercent;
  GaugeFamily& ProInodesFree;
  GaugeFamily& ProInodesUsed;
  GaugeFamily& ProInodesFreePercent;
  GaugeFamily& ProInodesUsedPercent;
  // sys_host_disk_io_read_bytes, sys_host_disk_io_Write_bytes{device="sda"}
  GaugeFamily& ProIoReadBytes;
  GaugeFamily& ProIoWriteBytes;
  // sys_host_net_in_bytes, _out_bytes, _in_percent, _out_percent{iface="eth0"}
  GaugeFamily& ProNetInBytes;
  GaugeFamily& ProNetOutBytes;
  GaugeFamily& ProNetInPercent;
  GaugeFamily& ProNetOutPercent;
  // sys_host_loadavg1min, ...: unlabelled, so exposed (as 0) from the start.
  prometheus::Gauge& ProLoadAvg1Min;
  prometheus::Gauge& ProLoadAvg5Min;
  prometheus::Gauge& ProLoadAvg15Min;
  // sys_host_process_alive{process="nginx",pid="42"}
  GaugeFamily& ProProcessAlive;
  // transfer_connections_create{connections="TransferCreate"}
  GaugeFamily& TransferConnCreateNums;
  // heartbeat_connections_create{connections="HbsCreate"}
  GaugeFamily& HbsConnCreateNums;
};

// sys_host_memory_used, _free (KiB) and _used_percent, _free_percent.
struct MemGauges {
  prometheus::Gauge& ProMemUsed;
  prometheus::Gauge& ProMemFree;
  prometheus::Gauge& ProMemUsedPercent;
  prometheus::Gauge& ProMemFreePercent;
};

// How one collector fares: the length of its last call, and its calls that
// returned values (or nothing to report) and those that failed.
struct CollectorHealth {
  prometheus::Gauge& last_duration;  // sys_host_collector_last_duration_seconds{collector}
  prometheus::Counter& succeeded;    // sys_host_collector_calls_total{collector,result="success"}
  prometheus::Counter& failed;       // sys_host_collector_calls_total{collector,result="failure"}
};

class GaugeRegistry {
 public:
  // A fresh registry with every family of GaugeFamilies registered.
  GaugeRegistry();
  GaugeRegistry(const GaugeRegistry&) = delete;
  GaugeRegistry& operator=(const GaugeRegistry&) = delete;

  const std::shared_ptr<prometheus::Registry>& registry() const { return registry_; }
  const GaugeFamilies& families() const { return families_; }

  // Registers the four memory gauges, in that order. Unlike the families
  // above they appear only once the memory collector has succeeded, so the
  // collector calls this itself on its first good pass. Registering again
  // returns the same gauges.
  MemGauges RegisterMemGauges();

  // The health series of the collector named `collector` (its name in the
  // group table), made on first use. They appear in the exposition from then
  // on; the families exist from the start.
  CollectorHealth HealthOf(const std::string& collector);

  // A pool dialled a new connection: adds 1 to
  // stats.TransferCreateGrpcConnections (HbsCreateGrpcConnections) and sets
  // its gauge to the new value.
  void CountTransferConnCreated(Statistics& stats);
  void CountHbsConnCreated(Statistics& stats);

 private:
  void CountAndSet(std::atomic<int64_t>& counter, GaugeFamily& family, const char* label);

  const std::shared_ptr<prometheus::Registry> registry_;
  const GaugeFamilies families_;
  GaugeFamily& collector_duration_;
  prometheus::Family<prometheus::Counter>& collector_calls_;
  // Held from a counter's increment to its gauge's update, so two dials
  // racing cannot leave the gauge one behind the counter.
  std::mutex conn_mu_;
};

}  // namespace agent::metrics
