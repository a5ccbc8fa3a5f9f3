// The process-wide metrics registry and the gauge families of the agent.
//
// Every family is created in one place, on the first call of Gauges() (start-up
// calls it before any task runs), because prometheus-cpp throws on bad names
// and a family must exist before anything sets it. A family's labelled series
// appears only when first set, so the exposition leaves out families that
// nothing has set yet.
#pragma once

#include <memory>

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

namespace agent::metrics {

// The registry exported by the local API.
const std::shared_ptr<prometheus::Registry>& Registry();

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
  // sys_host_loadavg1min, ...: unlabelled, so exposed (as 0) from the start.
  prometheus::Gauge& ProLoadAvg1Min;
  prometheus::Gauge& ProLoadAvg5Min;
  prometheus::Gauge& ProLoadAvg15Min;
  // transfer_connections_create{connections="TransferCreate"}
  prometheus::Family<prometheus::Gauge>& TransferConnCreateNums;
  // heartbeat_connections_create{connections="HbsCreate"}
  prometheus::Family<prometheus::Gauge>& HbsConnCreateNums;
};

// Registers every family on the first call; later calls return the same.
const GaugeFamilies& Gauges();

// sys_host_memory_used, _free (KiB) and _used_percent, _free_percent.
struct MemGauges {
  prometheus::Gauge& ProMemUsed;
  prometheus::Gauge& ProMemFree;
  prometheus::Gauge& ProMemUsedPercent;
  prometheus::Gauge& ProMemFreePercent;
};

// Registers the four memory gauges in `registry`, in that order. Unlike the
// families above they appear only once the memory collector has succeeded, so
// the collector calls this itself on its first good pass. Registering again
// in the same registry returns the same gauges.
MemGauges RegisterMemGauges(prometheus::Registry& registry);

// A pool dialled a new connection: add 1 to TransferCreateGrpcConnections
// (HbsCreateGrpcConnections) and set its gauge to the new value.
void CountTransferConnCreated();
void CountHbsConnCreated();

}  // namespace agent::metrics
