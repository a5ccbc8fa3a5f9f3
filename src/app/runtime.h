// The running agent: owns the subsystems started by the start-up sequence
// and wires them together. Built once in main after the configuration and
// the log files are ready; main calls the Start steps in their fixed order
// and the tasks run until the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "backend/grpc_cache.h"
#include "backend/hbs_client.h"
#include "backend/transfer_client.h"
#include "collectors/cpu.h"
#include "collectors/memory.h"
#include "discovery/name_service_runtime.h"
#include "http/server.h"
#include "http/stats.h"
#include "metrics/mappers.h"
#include "metrics/scheduler.h"
#include "pipeline/receive_data.h"
#include "pipeline/resend.h"
#include "pipeline/spill_store.h"

namespace agent::app {

class Runtime {
 public:
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Loads the server addresses of the service keys from ZooKeeper (waiting
  // for the first fetch) and starts their refresh.
  void StartNameService();
  // Without a usable "ip": finds the host's address (the process stops when
  // no way succeeds) and schedules the delayed re-run.
  void DiscoverAddress();
  // The connection pools with their sweepers.
  void StartPools();
  // The receive queue with its consumer and flush tasks.
  void StartPipeline();
  // The collector-group table.
  void BuildMappers();
  // The samplers that keep the histories the collectors report from.
  void StartHistorySampler();
  // One resend task for the spill directory, a second for the gray one.
  void StartResend();
  // The version-report and alive-signal tasks, then the log cleaner.
  void StartBackgroundTasks();
  // The local API and the bare-metal listener (nothing when http.enabled is
  // false); the process ends when an API address cannot be opened.
  void StartHttp();
  // One collection task per collector group (none when transfer is off).
  void StartCollection();

  // Every value of the statistics snapshot, read now.
  http::StatsInputs Statistics() const;
  // At a termination signal: stops collecting and writes every value still
  // in the pipeline to the spill store (ReceiveData::Drain). Waits at most
  // `limit`, so that a transfer call that hangs cannot hold the stop; false
  // when the drain had not finished by then (it goes on until the process
  // ends).
  bool Drain(std::chrono::milliseconds limit);

 private:
  discovery::NameServiceRuntime name_service_;
  backend::GrpcCache transfer_pool_{name_service_.names()};
  backend::GrpcCache hbs_pool_{name_service_.names()};
  backend::TransferClient transfer_;
  backend::HbsClient hbs_{hbs_pool_};
  pipeline::SpillStore spill_;
  pipeline::Resender resender_{spill_, transfer_};
  std::unique_ptr<pipeline::ReceiveData> receive_;  // sized by package.queuelen at StartPipeline
  collectors::CpuHistory cpu_;
  collectors::MemoryCollector memory_;
  metrics::Mappers mappers_;
  std::optional<metrics::CollectTasks> collection_;
  // Requests of local programs and mini hosts refused or failed at the main
  // (the gray) transfer.
  std::atomic<int64_t> third_part_failed_{0};
  std::atomic<int64_t> third_part_gray_failed_{0};
  std::optional<http::HttpServer> http_;
  std::vector<std::jthread> tasks_;
};

}  // namespace agent::app
