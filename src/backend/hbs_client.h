// Calls of the backend's heartbeat service (HeartBeater).
//
//   ReportVersion          the agent's version, answer only logged
//   MineHeartbeatAlive     a numbered alive signal
//   MineKernelLogKeywords  the kernel-log keyword rules of a host
//   MinePlugins            the monitoring items of a host
//
// Every call takes a connection to this agent's heartbeat server from the
// heartbeat pool, carries a fresh UUID v4 SessionId and a deadline of
// heartbeat.timeout seconds read at the call (0 or less: already expired, so
// the call fails at once), logs request and answer, and gives the connection
// back. Safe to call from several tasks at once.
#pragma once

#include <expected>
#include <string>

#include "backend/grpc_cache.h"
#include "metrics/registry.h"
#include "metrics/statistics.h"
#include "tellurix3.pb.h"

namespace agent::backend {

class HbsClient {
 public:
  // `pool` (the heartbeat pool), `stats` and `gauges` must outlive the
  // client.
  HbsClient(GrpcCache& pool, metrics::Statistics& stats, metrics::GaugeRegistry& gauges)
      : pool_(pool), stats_(stats), gauges_(gauges) {}

  std::expected<void, std::string> ReportVersion(const std::string& ip, const std::string& version);
  std::expected<tellurix3::HeartbeatAliveResponse, std::string> MineHeartbeatAlive(int64_t count,
                                                                                   const std::string& ip);
  std::expected<tellurix3::KernelLogConfResponse, std::string> MineKernelLogKeywords(const std::string& ip);
  std::expected<tellurix3::MonitorItemsResponse, std::string> MinePlugins(const std::string& ip);

 private:
  GrpcCache& pool_;
  metrics::Statistics& stats_;
  metrics::GaugeRegistry& gauges_;
};

}  // namespace agent::backend
