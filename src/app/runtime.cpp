/*
 * Starts the agent's subsystems in dependency order and stops them with their queued values saved.
 * Collected passes go from the collection tasks through the sink into Delivery's receive queue,
 * and from there to the main or gray destination; the spill store is shared by the destinations
 * and both resenders. Most long-running work sits in jthreads held by the objects here, whose
 * destructors request a stop and wait. Runtime declares its tasks after the subsystems they use,
 * so on destruction the tasks end first.
 */
#include "app/runtime.h"

#include <exception>
#include <future>
#include <memory>
#include <thread>

#include "backend/agent_token.h"
#include "backend/heartbeat_tasks.h"
#include "backend/monitor_items_task.h"
#include "cgroup/cgroup.h"
#include "collectors/disk_history.h"
#include "collectors/factory.h"
#include "collectors/kernel_log_rules.h"
#include "config/config.h"
#include "config/load.h"
#include "discovery/local_ip.h"
#include "host/command.h"
#include "app/log_cleaner.h"
#include "log/console.h"
#include "log/log.h"

namespace agent::app {
namespace {

// This host's kernel-log rules ("ip" read at every fetch), in the order the
// heartbeat service gives them.
std::expected<std::vector<collectors::KlogConf>, std::string> FetchKlogRules(backend::HbsClient& hbs) {
  auto answer = hbs.MineKernelLogKeywords(config::Current()->Ip);
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<collectors::KlogConf> rules;
  rules.reserve(static_cast<std::size_t>(answer->klogconfs_size()));
  for (const auto& rule : answer->klogconfs()) {
    rules.push_back({.Id = rule.id(), .Name = rule.name(), .Content = rule.content(), .ShortName = rule.shortname()});
  }
  return rules;
}

}  // namespace

void Discovery::Start() {
  name_service_.InitNameService();
  // A usable configured address ends the start here, so the delayed re-run is scheduled only for
  // an address that was discovered.
  if (!discovery::NeedsAddressDiscovery(config::Current()->Ip)) return;
  console::Printf("[INFO][main][main] ip is not configured,resolve it");
  discovery::InitLocalIpOrExit();
  tasks_.push_back(discovery::StartLocalIpRediscovery());
}

// The token file's path comes from the current configuration, so the configuration must be loaded
// before the object is built. Member order matters too: clients take the pools, and resenders take
// the destinations and the store.
Delivery::Delivery(discovery::NameService* names, metrics::Statistics& stats, metrics::GaugeRegistry& gauges)
    : transfer_pool_(names),
      hbs_pool_(names),
      transfer_(transfer_pool_, names, backend::LoadAgentToken(config::Current()->TokenFile), stats, gauges),
      hbs_(hbs_pool_, stats, gauges),
      destinations_(transfer_, spill_, stats),
      resend_main_(destinations_.main, spill_, stats),
      resend_gray_(destinations_.gray, spill_, stats) {}

void Delivery::Start() {
  transfer_pool_.ClearExpireConns(backend::TransferSweepSet(transfer_pool_));
  hbs_pool_.ClearExpireConns(backend::ServiceSweepSet(hbs_pool_, "heartbeatns"));
  transfer_pool_.StartIdleCloser();
  hbs_pool_.StartIdleCloser();

  const auto cfg = config::Current();
  // The queue length and flush frequency are read once here; a later configuration reload does not
  // resize this queue.
  receive_ = std::make_unique<pipeline::ReceiveData>(cfg->Package.Queuelen, destinations_);
  receive_->StartConsumer();
  receive_->StartBatchTimer(cfg->Package.Frequency);
}

void Delivery::StartBackgroundTasks() {
  const auto cfg = config::Current();
  tasks_.push_back(resend_main_.StartResendTask());
  if (destinations_.gray.InUse()) tasks_.push_back(resend_gray_.StartResendTask());

  tasks_.emplace_back([this](std::stop_token stop) { backend::ReportVersionTask(stop, hbs_); });
  const int64_t alive_interval = cfg->Heartbeat.AliveInterval;
  tasks_.emplace_back([this, alive_interval](std::stop_token stop) {
    backend::UpdateHeartbeatAlive(stop, hbs_, {.alive_interval = alive_interval});
  });
}

void Delivery::Drain(const std::function<void()>& stop_producers) {
  if (receive_) receive_->Drain(stop_producers);
}

// host_root_ is declared before histories_, so the parameter is copied first and moved from last;
// swapping the two members would leave host_root_ with a moved-from string.
Collection::Collection(std::string host_root, metrics::Statistics& stats, metrics::GaugeRegistry& gauges)
    : host_root_(host_root), stats_(stats), gauges_(gauges), histories_(std::move(host_root)) {}

std::expected<void, std::string> Collection::BuildGroups() {
  collectors_ = collectors::BuildCollectors(
      {.host_root = host_root_, .gauges = gauges_, .stats = stats_, .histories = histories_});
  auto built = metrics::BuildMappers(*config::Current(), collectors_);
  if (!built) return std::unexpected(std::move(built.error()));
  mappers_ = std::move(*built);
  for (auto& group : mappers_) {
    // The collectors keep pointers into health_. A deque leaves its elements in place as it grows
    // at the end, where a vector could move them and leave those pointers dangling.
    for (auto& c : group.Fs) c.Health = &health_.emplace_back(gauges_.HealthOf(std::string(c.Instance->Name())));
  }
  return {};
}

void Collection::StartSamplers() {
  for (auto& sampler : histories_.Samplers()) samplers_.push_back(collectors::StartSampler(std::move(sampler)));
  for (auto& watch : histories_.Watches()) samplers_.push_back(collectors::StartWatch(std::move(watch)));
}

void Collection::Start(metrics::Sink sink) {
  tasks_.emplace(metrics::StartCollectTasks(mappers_, std::move(sink), stats_));
}

void Collection::Stop() {
  if (tasks_) tasks_->Stop();
}

Runtime::Runtime() = default;

void Runtime::StartKlogRules() {
  const int64_t interval = config::Current()->Heartbeat.KlogInterval;
  if (interval <= 0) return;
  // The interval is captured by value, so a reload does not change it for the running task, while
  // the address is read again at each fetch.
  tasks_.emplace_back([this, interval](std::stop_token stop) {
    collectors::RefreshKlogRules(
        stop, collection_.klog_rules(), [this] { return FetchKlogRules(delivery_.hbs()); },
        base::ConfiguredSeconds(interval));
  });
}

void Runtime::StartMonitorItems() {
  const int64_t interval = config::Current()->Heartbeat.MonitorItemsInterval;
  if (interval <= 0) return;
  tasks_.emplace_back([this, interval](std::stop_token stop) {
    backend::SyncMonitorItemsTask(
        stop, delivery_.hbs(), interval,
        [this](const tellurix3::MonitorItemsResponse& items) { collection_.monitored().ReplaceFrom(items); });
  });
}

std::expected<void, std::string> Runtime::Start() {
  discovery_.Start();
  delivery_.Start();
  // Returns before samplers, background tasks and the HTTP server exist, so a mismatched table
  // leaves only the earlier steps running.
  if (auto grouped = collection_.BuildGroups(); !grouped) return grouped;
  collection_.StartSamplers();
  delivery_.StartBackgroundTasks();
  StartKlogRules();
  StartMonitorItems();
  tasks_.push_back(StartLogCleaner());
  http_.emplace(http::HttpServerParts{
      .api = {.stats = [this] { return http::StatsJson(http::ReadStats(View())); },
              .registry = gauges_.registry(),
              .proc_cache = [this] { return collection_.histories().cpu.ProcStatsJson(); },
              .disk_cache = [this] { return collectors::DiskStatsJson(collection_.histories().disk.GetDiskStats()); },
              .reload = config::Reload},
      .transfer = delivery_.transfer(),
      .hbs = delivery_.hbs(),
      .counters = {stats_.ThirdPartFailed, stats_.ThirdPartGrayFailed}});
  http_->Start();
  cgroup::SetCGroupSwitch(collection_.kernel_release());
  cgroup::StartCGroup();
  // Collection starts last because its sink calls PutAll, which needs the queue that
  // delivery_.Start created.
  collection_.Start([this](std::span<metrics::MetricValue> pass, const metrics::EnterQueue& enter) {
    delivery_.PutAll(pass, enter);
  });
  return {};
}

http::AgentView Runtime::View() const {
  return {.stats = stats_,
          .gauges = gauges_,
          .transfer_pool = delivery_.transfer_pool(),
          .hbs_pool = delivery_.hbs_pool(),
          .histories = collection_.histories()};
}

bool Runtime::Drain(std::chrono::milliseconds limit) {
  std::call_once(drained_, [&] {
    // A pass waiting on a command ends at once instead of at its time limit.
    host::StopCommands();
    // The promise is shared because the detached thread may outlive this call: once the limit
    // passes, this side returns and its reference goes, yet set_value must still find the promise
    // alive.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([this, done] {
      try {
        delivery_.Drain([this] { collection_.Stop(); });
      } catch (const std::exception& e) {
        log::ERRORF("[main] storing the pipeline's values failed: {}\n", e.what());
      }
      // Reached after a caught exception as well, so true from Drain means that the attempt ended,
      // not that every value was stored.
      done->set_value();
    }).detach();
    // The limit of the first caller decides; a second caller waits in call_once and then reads the
    // same result, whatever limit it passed.
    drain_finished_ = finished.wait_for(limit) == std::future_status::ready;
  });
  return drain_finished_;
}

}  // namespace agent::app
