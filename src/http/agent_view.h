// What the HTTP layer may read of the running agent.
//
// The runtime builds the view; every object it refers to outlives the HTTP
// server. Everything is read-only: routes that act (forwarding a local
// program's values) get the object they act on passed next to the view.
// The configuration is not part of the view: it is the one process-wide
// record, read afresh at each use through config::Current(), so that a
// reload takes effect.
#pragma once

#include "backend/grpc_cache.h"
#include "collectors/history.h"
#include "metrics/registry.h"
#include "metrics/statistics.h"

namespace agent::http {

struct AgentView {
  const metrics::Statistics& stats;
  const metrics::GaugeRegistry& gauges;  // gauges.registry() is the exposition's source
  const backend::GrpcCache& transfer_pool;
  const backend::GrpcCache& hbs_pool;
  const collectors::Histories& histories;
};

}  // namespace agent::http
