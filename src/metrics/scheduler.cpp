#include "metrics/scheduler.h"

#include <chrono>
#include <exception>
#include <optional>

#include "config/config.h"
#include "log/log.h"
#include "metrics/registry.h"

namespace agent::metrics {
namespace {

// The pass length comes from the monotonic timer, so a wall-clock step
// during a pass cannot record a negative or huge latency.
void UpdateBuiltInLatency(Statistics& stats, base::SteadyTime start, base::Timer& timer) {
  const int64_t ms = std::chrono::floor<std::chrono::milliseconds>(timer.Now() - start).count();
  stats.BuiltInCurrentLatency.store(ms);
  RaiseMax(stats.BuiltInMaxLatency, ms);
}

// One collector's values, or nullopt when it failed or threw (logged here),
// so that one broken collector neither ends the task nor costs the group its
// other values.
std::optional<MetricValues> Call(const NamedCollector& c) {
  try {
    auto got = c.Instance->Collect();
    if (got) return std::move(*got);
    if (!got.error().empty()) log::ERROR(got.error());
  } catch (const std::exception& e) {
    log::ERRORF("[cron][collect] func name: {} failed: {}\n", c.Name, e.what());
  } catch (...) {
    log::ERRORF("[cron][collect] func name: {} failed\n", c.Name);
  }
  return std::nullopt;
}

// Call, with the collector's health recorded.
std::optional<MetricValues> CallAndRecord(const NamedCollector& c, base::Timer& timer) {
  const base::SteadyTime start = timer.Now();
  auto got = Call(c);
  if (c.Health != nullptr) {
    c.Health->last_duration.Set(std::chrono::duration<double>(timer.Now() - start).count());
    (got ? c.Health->succeeded : c.Health->failed).Increment();
  }
  return got;
}

}  // namespace

void CollectTasks::Stop() {
  for (auto& t : tasks_) t.request_stop();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

CollectTasks StartCollectTasks(const Mappers& mappers, Sink sink, Statistics& stats, base::Timer& timer,
                               base::Clock clock, base::Random& random) {
  timer.SleepFor(std::stop_token{}, std::chrono::seconds(1));
  if (!config::Current()->Transfer.Enabled) {
    log::WARN("[cron][Collect] transfer is disable");
    return {};
  }
  std::vector<std::jthread> tasks;
  tasks.reserve(mappers.size());
  for (const auto& group : mappers) {
    tasks.emplace_back(
        [fs = group.Fs, interval = group.Interval, sink, &stats, &timer, clock, &random](std::stop_token stop) {
          RunCollectTask(stop, interval, fs, sink, stats, timer, clock, random);
        });
  }
  return CollectTasks(std::move(tasks));
}

void RunCollectTask(std::stop_token stop, int64_t interval, const std::vector<NamedCollector>& fs, const Sink& sink,
                    Statistics& stats, base::Timer& timer, const base::Clock& clock, base::Random& random) {
  const base::SteadyDuration period = base::ConfiguredSeconds(interval);
  if (!timer.SleepFor(stop, base::ConfiguredSeconds(random.Int(interval)))) return;
  // Ticks fall in the middle of a wall-clock second: a tick a few
  // milliseconds late then keeps its second, where one due at x.99 would be
  // stamped with the next second and leave its own without a pass.
  const auto into_second = clock().time_since_epoch() % std::chrono::seconds(1);
  const auto to_middle = (std::chrono::milliseconds(1500) - into_second) % std::chrono::seconds(1);
  if (!timer.SleepFor(stop, std::chrono::duration_cast<base::SteadyDuration>(to_middle))) return;
  base::Ticker ticker(period, timer);
  int64_t last_timestamp = 0;
  while (ticker.Wait(stop)) {
    const base::SteadyTime start = timer.Now();
    const int64_t timestamp = base::UnixSecondsOf(clock());
    // Two passes stamped with one second would give a series two values for
    // it: a tick that falls in the second of the last pass is dropped.
    if (timestamp == last_timestamp) continue;
    last_timestamp = timestamp;

    MetricValues items;
    for (const auto& c : fs) {
      const std::string name = GetFunctionName(c.Name);
      auto got = CallAndRecord(c, timer);
      if (!got) {
        log::ERRORF("[cron][collect] items is nil, func name: {}\n", name);
        continue;
      }
      if (got->empty()) {
        log::INFOF("[cron][collect] items length is 0, func name: {}\n", name);
        continue;
      }
      items.insert(items.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
    }

    stats.BuiltInProcessNum.fetch_add(static_cast<int64_t>(items.size()));
    log::DEBUGF("[cron][collect] pass at {} of {}: {} values\n", timestamp,
                fs.empty() ? std::string() : fs.front().Name, items.size());
    UpdateBuiltInLatency(stats, start, timer);

    const auto cfg = config::Current();
    for (auto& v : items) {
      v.set_endpoint(cfg->Ip);
      v.set_timestamp(timestamp);
      v.set_frequency(interval);
    }
    sink(items, [stamped = cfg](std::span<MetricValue> run) {
      const auto now = config::Current();
      if (now == stamped || now->Ip == stamped->Ip) return;
      for (auto& v : run) v.set_endpoint(now->Ip);
    });
    if (!items.empty()) stats.LastUploadTime.store(base::UnixSecondsOf(clock()));
  }
}

}  // namespace agent::metrics
