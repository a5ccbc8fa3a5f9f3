#include "app/runtime.h"

#include "backend/agent_token.h"
#include "backend/heartbeat_tasks.h"
#include "collectors/history.h"
#include "collectors/load.h"
#include "config/config.h"
#include "config/local_ip.h"
#include "log/clean_log.h"
#include "log/console.h"

namespace agent::app {

Runtime::Runtime() : transfer_(transfer_pool_, name_service_.names(), backend::LoadAgentToken(config::Current()->TokenFile)) {}

void Runtime::StartNameService() { name_service_.InitNameService(); }

void Runtime::DiscoverAddress() {
  if (!config::NeedsAddressDiscovery(config::Current()->Ip)) return;
  console::Printf("[INFO][main][main] ip is not configured,resolve it");
  config::InitLocalIpOrExit();
  tasks_.push_back(config::StartLocalIpRediscovery());
}

void Runtime::StartPools() {
  transfer_pool_.ClearExpireConns(backend::TransferSweepSet(transfer_pool_));
  hbs_pool_.ClearExpireConns(backend::ServiceSweepSet(hbs_pool_, "heartbeatns"));
}

void Runtime::StartPipeline() {
  const auto cfg = config::Current();
  receive_ = std::make_unique<pipeline::ReceiveData>(cfg->Package.Queuelen, transfer_, spill_);
  receive_->StoreMetricValue();
  receive_->PackageDataTimer(cfg->Package.Frequency);
}

void Runtime::BuildMappers() {
  const metrics::CollectorTable available{
      {"LoadAvgMetrics", [] { return collectors::LoadAvgMetrics(); }},
      {"MemMetrics", [this] { return memory_.MemMetrics(); }},
      {"CpuMetrics", [this] { return cpu_.CpuMetrics(); }},
  };
  mappers_ = metrics::BuildMappers(*config::Current(), available);
}

void Runtime::StartHistorySampler() { tasks_.push_back(collectors::InitDataHistory(cpu_)); }

void Runtime::StartResend() {
  const auto cfg = config::Current();
  tasks_.push_back(resender_.FillPointTimmer(cfg->Resender.Datadir));
  if (!cfg->Transfer.Gray.empty()) tasks_.push_back(resender_.FillPointTimmer(cfg->Resender.Datadirgray));
}

void Runtime::StartBackgroundTasks() {
  tasks_.emplace_back([this](std::stop_token stop) { backend::ReportVersionTask(stop, hbs_); });
  const int64_t alive_interval = config::Current()->Heartbeat.AliveInterval;
  tasks_.emplace_back([this, alive_interval](std::stop_token stop) {
    backend::UpdateHeartbeatAlive(stop, hbs_, {.alive_interval = alive_interval});
  });
  tasks_.push_back(log::CleanLog());
}

void Runtime::StartCollection() {
  collection_.emplace(metrics::Collect(mappers_, [this](metrics::MetricValue&& v) { receive_->Put(std::move(v)); }));
}

}  // namespace agent::app
