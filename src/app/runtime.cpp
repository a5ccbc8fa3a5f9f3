#include "app/runtime.h"

#include "backend/agent_token.h"
#include "backend/heartbeat_tasks.h"
#include "config/config.h"
#include "log/clean_log.h"

namespace agent::app {

Runtime::Runtime()
    : transfer_(transfer_pool_, names_, backend::LoadAgentToken(config::Current()->TokenFile)) {}

void Runtime::StartPools() {
  transfer_pool_.ClearExpireConns(backend::TransferSweepSet(transfer_pool_));
  hbs_pool_.ClearExpireConns(backend::ServiceSweepSet(hbs_pool_, "heartbeatns"));
}

void Runtime::StartBackgroundTasks() {
  tasks_.emplace_back([this](std::stop_token stop) { backend::ReportVersionTask(stop, hbs_); });
  const int64_t alive_interval = config::Current()->Heartbeat.AliveInterval;
  tasks_.emplace_back([this, alive_interval](std::stop_token stop) {
    backend::UpdateHeartbeatAlive(stop, hbs_, {.alive_interval = alive_interval});
  });
  tasks_.push_back(log::CleanLog());
}

}  // namespace agent::app
