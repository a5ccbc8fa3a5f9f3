#include "metrics/registry.h"

#include <mutex>

#include "metrics/counters.h"

namespace agent::metrics {
namespace {

constexpr char kConnHelp[] = "connections create nums";

prometheus::Family<prometheus::Gauge>& AddGauge(const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(*Registry());
}

void CountAndSet(std::atomic<int64_t>& counter, prometheus::Family<prometheus::Gauge>& family,
                 const char* label) {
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
      .TransferConnCreateNums = AddGauge("transfer_connections_create", kConnHelp),
      .HbsConnCreateNums = AddGauge("heartbeat_connections_create", kConnHelp),
  };
  return families;
}

void CountTransferConnCreated() {
  CountAndSet(TransferCreateGrpcConnections, Gauges().TransferConnCreateNums, "TransferCreate");
}

void CountHbsConnCreated() {
  CountAndSet(HbsCreateGrpcConnections, Gauges().HbsConnCreateNums, "HbsCreate");
}

}  // namespace agent::metrics
