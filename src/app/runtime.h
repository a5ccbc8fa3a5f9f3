// The running agent: owns the state every part shares (statistics, gauge
// registry, ZooKeeper pool) and the subsystems, and wires them together.
// Built once in main after the configuration and the log files are ready;
// Start runs the start-up steps in their fixed order and the tasks run until
// the process ends.
//
//   Collection  histories with their sampler and watch tasks, the
//               collectors, the group table and the collection tasks
//   Delivery    connection pools, transfer and heartbeat clients, the
//               receive pipeline, resend and heartbeat tasks
//   Discovery   ZooKeeper sessions, the name service, the host's address
//
//   HTTP        the local API and the bare-metal listener, which read the
//               agent through View()
//
// A new start-up step goes into the Start of the subsystem it belongs to,
// or into Runtime::Start when it spans subsystems.
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "backend/grpc_cache.h"
#include "backend/hbs_client.h"
#include "backend/transfer_client.h"
#include "collectors/context.h"
#include "collectors/history.h"
#include "discovery/name_service_runtime.h"
#include "discovery/zk_session.h"
#include "http/agent_view.h"
#include "http/server.h"
#include "http/stats.h"
#include "metrics/collector.h"
#include "metrics/mappers.h"
#include "metrics/registry.h"
#include "metrics/scheduler.h"
#include "metrics/statistics.h"
#include "pipeline/destination.h"
#include "pipeline/receive_data.h"
#include "pipeline/resend.h"
#include "pipeline/spill_store.h"

namespace agent::app {

class Discovery {
 public:
  Discovery() = default;
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Loads the server addresses of the service keys from ZooKeeper (waiting
  // for the first fetch) and starts their refresh; then, without a usable
  // "ip", finds the host's address (the process stops when no way succeeds)
  // and schedules the delayed re-run.
  void Start();

  discovery::NameService* names() { return name_service_.names(); }

 private:
  discovery::ZkConnPool zk_pool_;
  discovery::NameServiceRuntime name_service_{zk_pool_};
  std::vector<std::jthread> tasks_;
};

class Delivery {
 public:
  // `names`, `stats` and `gauges` must outlive the object.
  Delivery(discovery::NameService* names, metrics::Statistics& stats, metrics::GaugeRegistry& gauges);
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // The connection pools with their sweepers, then the receive queue with
  // its consumer and flush tasks.
  void Start();
  // The resend task of the main destination, and of the gray one when it is
  // in use; then the version-report and alive-signal tasks.
  void StartBackgroundTasks();

  // Queues a pass for delivery (ReceiveData::PutAll); blocks while the queue
  // is full. Only after Start.
  void PutAll(std::span<metrics::MetricValue> pass, const metrics::EnterQueue& enter) { receive_->PutAll(pass, enter); }
  // Writes every value still in the pipeline to the spill store after
  // calling `stop_producers` (ReceiveData::Drain); nothing before Start.
  void Drain(const std::function<void()>& stop_producers);

  backend::TransferClient& transfer() { return transfer_; }
  backend::HbsClient& hbs() { return hbs_; }

  const backend::GrpcCache& transfer_pool() const { return transfer_pool_; }
  const backend::GrpcCache& hbs_pool() const { return hbs_pool_; }

 private:
  backend::GrpcCache transfer_pool_;
  backend::GrpcCache hbs_pool_;
  backend::TransferClient transfer_;
  backend::HbsClient hbs_;
  pipeline::SpillStore spill_;
  pipeline::DestinationPair destinations_;
  pipeline::Resender resend_main_;
  pipeline::Resender resend_gray_;
  std::unique_ptr<pipeline::ReceiveData> receive_;  // sized by package.queuelen at Start
  std::vector<std::jthread> tasks_;
};

class Collection {
 public:
  // Builds the histories on `host_root`; `stats` and `gauges` must outlive
  // the object.
  Collection(std::string host_root, metrics::Statistics& stats, metrics::GaugeRegistry& gauges);
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  // Builds the collectors and binds them to the group table; an error names
  // the collector that the table and the factory disagree on.
  [[nodiscard]] std::expected<void, std::string> BuildGroups();
  // One task per sampler and per watch of the histories.
  void StartSamplers();
  // One collection task per collector group (none when transfer is off),
  // handing every pass to `sink`.
  void Start(metrics::Sink sink);
  // Ends the collection tasks (each after its current pass).
  void Stop();

  const collectors::Histories& histories() const { return histories_; }
  // Filled by the monitor-items task.
  collectors::MonitorLists& monitored() { return histories_.monitored; }
  // Written once by the CPU-confinement step.
  host::KernelRelease& kernel_release() { return histories_.release; }
  // Filled by the kernel-log rules task.
  collectors::KlogRules& klog_rules() { return histories_.klog_rules; }

 private:
  const std::string host_root_;
  metrics::Statistics& stats_;
  metrics::GaugeRegistry& gauges_;
  collectors::Histories histories_;
  std::vector<std::unique_ptr<metrics::Collector>> collectors_;
  metrics::Mappers mappers_;
  std::deque<metrics::CollectorHealth> health_;  // one per collector of mappers_
  std::vector<std::jthread> samplers_;
  std::optional<metrics::CollectTasks> tasks_;
};

class Runtime {
 public:
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The start-up steps in order. An error is a collector table that does
  // not match the collectors; the name service, the pools and the receive
  // queue have started by then, and the caller ends the process.
  [[nodiscard]] std::expected<void, std::string> Start();

  // What the HTTP layer may read.
  http::AgentView View() const;

  // At a termination signal: kills the commands under way, stops collecting
  // and writes every value still in the pipeline to the spill store
  // (ReceiveData::Drain, which bounds its own waits). Waits at most `limit`
  // in all, so that a spill directory that hangs cannot hold the stop; false
  // when the drain had not finished by then. Runs once: a stop and a fatal
  // error at the same time share it (the second caller waits for it).
  bool Drain(std::chrono::milliseconds limit);

 private:
  // With heartbeat.klog_interval > 0, a task that fills the kernel-log
  // rules from the heartbeat service at once and then every that many
  // seconds; otherwise none, and the kernel-log watch stays idle.
  void StartKlogRules();
  // With heartbeat.monitor_items_interval > 0, a task that replaces the
  // monitored processes and ports from the heartbeat service at once and
  // then every that many seconds; otherwise none, and the lists stay empty.
  void StartMonitorItems();

  metrics::Statistics stats_;
  metrics::GaugeRegistry gauges_;
  Discovery discovery_;
  Delivery delivery_{discovery_.names(), stats_, gauges_};
  Collection collection_{"/", stats_, gauges_};
  std::optional<http::HttpServer> http_;
  std::vector<std::jthread> tasks_;
  std::once_flag drained_;
  bool drain_finished_ = false;  // written once, under drained_
};

}  // namespace agent::app
