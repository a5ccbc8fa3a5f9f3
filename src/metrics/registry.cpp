/*
 * Creates the Prometheus families once, in the constructor, and afterwards hands out references
 * into them. Families of the catalogue's metrics are looked up by wire name, while connection
 * counts and collector health have members of their own. The references point into the registry
 * held here, so they are usable only while that registry lives.
 */
#include "metrics/registry.h"

namespace agent::metrics {
namespace {

constexpr char kConnHelp[] = "connections create nums";

GaugeFamily& AddGauge(prometheus::Registry& registry, const std::string& name, const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
}

std::map<std::string_view, GaugeFamily*> RegisterFamilies(prometheus::Registry& registry) {
  std::map<std::string_view, GaugeFamily*> families;
  for (const Metric* metric : Metrics()) {
    const GaugeSpec& gauge = metric->Gauge;
    if (gauge.Name.empty()) continue;
    GaugeFamily& family = AddGauge(registry, std::string(gauge.Name), std::string(gauge.Help));
    // Adding a series without labels makes the gauge appear at 0 before anything sets it.
    if (gauge.FromStart) family.Add({});
    families.emplace(metric->Name, &family);
  }
  return families;
}

}  // namespace

// Members initialise in declaration order: registry_ must stay declared first, since the later
// initialisers dereference it, and families_ next, so that the table's families are registered
// ahead of the others.
GaugeRegistry::GaugeRegistry()
    : registry_(std::make_shared<prometheus::Registry>()),
      families_(RegisterFamilies(*registry_)),
      transfer_conn_created_(AddGauge(*registry_, "transfer_connections_create", kConnHelp)),
      hbs_conn_created_(AddGauge(*registry_, "heartbeat_connections_create", kConnHelp)),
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

// at() throws std::out_of_range for a metric without a gauge, because registration skipped it;
// check Gauge.Name first, as Reporter::Subject::Add does.
GaugeFamily& GaugeRegistry::FamilyOf(const Metric& metric) const { return *families_.at(metric.Name); }

void GaugeRegistry::CountAndSet(std::atomic<int64_t>& counter, GaugeFamily& family, const char* label) {
  std::lock_guard lock(conn_mu_);
  // fetch_add returns the count before the increment: with 4 stored, the counter and the gauge
  // both end at 5.
  const int64_t now = counter.fetch_add(1) + 1;
  family.Add({{"connections", label}}).Set(static_cast<double>(now));
}

void GaugeRegistry::CountTransferConnCreated(Statistics& stats) {
  CountAndSet(stats.TransferCreateGrpcConnections, transfer_conn_created_, "TransferCreate");
}

void GaugeRegistry::CountHbsConnCreated(Statistics& stats) {
  CountAndSet(stats.HbsCreateGrpcConnections, hbs_conn_created_, "HbsCreate");
}

}  // namespace agent::metrics
