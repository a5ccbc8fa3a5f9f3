// The gauge registry: the metrics registry of the agent and its gauge
// families.
//
// One object, owned by the runtime and handed to the collectors and clients
// that set gauges; the local API exposes registry(). The constructor
// registers a family for every metric of the table with a gauge
// (metrics/catalogue.h), in table order, which is the order of the
// exposition, because prometheus-cpp throws on bad names and a family must
// exist before anything sets it. A family's series appears only when first
// set (see GaugeSpec::FromStart for the exception), and the exposition
// leaves out families without series.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "metrics/catalogue.h"
#include "metrics/statistics.h"

namespace agent::metrics {

using GaugeFamily = prometheus::Family<prometheus::Gauge>;

// How one collector fares: the length of its last call, and its calls that
// returned values (or nothing to report) and those that failed.
struct CollectorHealth {
  prometheus::Gauge& last_duration;  // sys_host_collector_last_duration_seconds{collector}
  prometheus::Counter& succeeded;    // sys_host_collector_calls_total{collector,result="success"}
  prometheus::Counter& failed;       // sys_host_collector_calls_total{collector,result="failure"}
};

class GaugeRegistry {
 public:
  // A fresh registry with the gauge family of every metric that has one.
  GaugeRegistry();
  GaugeRegistry(const GaugeRegistry&) = delete;
  GaugeRegistry& operator=(const GaugeRegistry&) = delete;

  const std::shared_ptr<prometheus::Registry>& registry() const { return registry_; }

  // The gauge family of `metric`, which must have one.
  GaugeFamily& FamilyOf(const Metric& metric) const;

  // transfer_connections_create{connections="TransferCreate"} and
  // heartbeat_connections_create{connections="HbsCreate"}
  GaugeFamily& transfer_conn_created() const { return transfer_conn_created_; }
  GaugeFamily& hbs_conn_created() const { return hbs_conn_created_; }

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
  const std::map<std::string_view, GaugeFamily*> families_;  // by wire name
  GaugeFamily& transfer_conn_created_;
  GaugeFamily& hbs_conn_created_;
  GaugeFamily& collector_duration_;
  prometheus::Family<prometheus::Counter>& collector_calls_;
  // Held from a counter's increment to its gauge's update, so two dials
  // racing cannot leave the gauge one behind the counter.
  std::mutex conn_mu_;
};

}  // namespace agent::metrics
