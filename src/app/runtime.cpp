#include "app/runtime.h"

#include <exception>
#include <future>
#include <memory>
#include <thread>

#include "backend/agent_token.h"
#include "backend/heartbeat_tasks.h"
#include "collectors/history.h"
#include "collectors/load.h"
#include "config/config.h"
#include "config/load.h"
#include "config/local_ip.h"
#include "http/own_process.h"
#include "log/clean_log.h"
#include "log/console.h"
#include "log/log.h"
#include "metrics/counters.h"
#include "metrics/registry.h"

namespace agent::app {

Runtime::Runtime()
    : transfer_(transfer_pool_, name_service_.names(), backend::LoadAgentToken(config::Current()->TokenFile)) {}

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

void Runtime::StartHttp() {
  http_.emplace(http::HttpServerParts{.api = {.stats = [this] { return http::StatsJson(Statistics()); },
                                              .registry = metrics::Registry(),
                                              .proc_cache = [this] { return cpu_.ProcStatsJson(); },
                                              .disk_cache = {},
                                              .reload = config::Reload},
                                      .transfer = transfer_,
                                      .hbs = hbs_,
                                      .counters = {third_part_failed_, third_part_gray_failed_}});
  http_->Start();
}

http::StatsInputs Runtime::Statistics() const {
  using namespace metrics;
  http::StatsInputs in;
  in.transfer_connections = TransferCreateGrpcConnections.load();
  in.transfer_pool = {transfer_pool_.GetConnNums(), transfer_pool_.GetConnInfo()};
  in.hbs_connections = HbsCreateGrpcConnections.load();
  in.hbs_pool = {hbs_pool_.GetConnNums(), hbs_pool_.GetConnInfo()};
  in.built_in_num = BuiltInProcesNum.load();
  in.built_in_current_latency = BuiltInCurrentLatency.load();
  in.built_in_max_latency = BuiltInMaxLatency.load();
  // No plugin runner is part of the agent: the plugin maps and count stay empty.
  in.transfer_success = TransferSuccessNum.load();
  in.transfer_retry = TransferRetryNum.load();
  in.transfer_gray_retry = TransferGrayRetryNum.load();
  in.unmarshal_failed = UnmarshalFailedNum.load();
  in.third_part_success = ThirdPartSuccessNum.load();
  in.third_part_failed = third_part_failed_.load();
  in.third_part_invalid = ThirdPartInvalidPoints.load();
  in.third_part_current_latency = ThirdPartCurrentLatency.load();
  in.third_part_max_latency = ThirdPartMaxLatency.load();
  in.third_part_gray_success = ThirdPartGraySuccessNum.load();
  in.third_part_gray_current_latency = ThirdPartGrayCurrentLatency.load();
  in.third_part_gray_max_latency = ThirdPartGrayMaxLatency.load();
  in.third_part_gray_failed = third_part_gray_failed_.load();
  in.third_part_gray_invalid = ThirdPartGrayInvalidPoints.load();
  in.transfer_current_latency = TransferCurrentLatency.load();
  in.transfer_max_latency = TransferMaxLatency.load();
  in.last_upload_time = LastUploadTime.load();
  in.own = http::CurrentOwnProcess();
  return in;
}

bool Runtime::Drain(std::chrono::milliseconds limit) {
  if (!receive_) return true;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([this, done] {
    try {
      receive_->Drain([this] {
        if (collection_) collection_->Stop();
      });
    } catch (const std::exception& e) {
      log::ERRORF("[main] storing the pipeline's values failed: {}\n", e.what());
    }
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

void Runtime::StartCollection() {
  collection_.emplace(metrics::Collect(mappers_, [this](metrics::MetricValue&& v) { receive_->Put(std::move(v)); }));
}

}  // namespace agent::app
