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

struct GaugeFamilies {
  // transfer_connections_create{connections="TransferCreate"}
  prometheus::Family<prometheus::Gauge>& TransferConnCreateNums;
  // heartbeat_connections_create{connections="HbsCreate"}
  prometheus::Family<prometheus::Gauge>& HbsConnCreateNums;
};

// Registers every family on the first call; later calls return the same.
const GaugeFamilies& Gauges();

// A pool dialled a new connection: add 1 to TransferCreateGrpcConnections
// (HbsCreateGrpcConnections) and set its gauge to the new value.
void CountTransferConnCreated();
void CountHbsConnCreated();

}  // namespace agent::metrics
