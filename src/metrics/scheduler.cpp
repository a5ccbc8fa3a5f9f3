#include "metrics/scheduler.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "base/thread_name.h"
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
  Mappers shared;
  auto start = [&](std::string name, Mappers groups) {
    tasks.push_back(base::StartNamedThread(
        std::move(name), [groups = std::move(groups), sink, &stats, &timer, clock, &random](std::stop_token stop) {
          RunCollectTasks(stop, groups, sink, stats, timer, clock, random);
        }));
  };
  for (const auto& group : mappers) {
    if (group.NeverBlocks) {
      shared.push_back(group);
      continue;
    }
    // Named after the group's first collector, as much of it as fits.
    start(group.Fs.empty() ? "g." : "g." + std::string(group.Fs.front().Instance->Name()), {group});
  }
  if (!shared.empty()) start("g.shared", std::move(shared));
  return CollectTasks(std::move(tasks));
}

namespace {

// One group's place in time: its next tick and the second of its last pass.
struct GroupTicks {
  const FuncsAndInterval& group;
  base::SteadyDuration period;
  base::SteadyTime next;
  int64_t last_timestamp = 0;
};

// One pass of `group` at wall-clock second `timestamp`: collects, stamps and
// hands the values to the sink.
void RunPass(const FuncsAndInterval& group, int64_t timestamp, const Sink& sink, Statistics& stats, base::Timer& timer,
             const base::Clock& clock) {
  const base::SteadyTime start = timer.Now();
  MetricValues items;
  for (const auto& c : group.Fs) {
    auto got = CallAndRecord(c, timer);
    if (!got) {
      log::ERRORF("[cron][collect] items is nil, func name: {}\n", c.Name);
      continue;
    }
    if (got->empty()) {
      log::INFOF("[cron][collect] items length is 0, func name: {}\n", c.Name);
      continue;
    }
    items.insert(items.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
  }

  stats.BuiltInProcessNum.fetch_add(static_cast<int64_t>(items.size()));
  log::DEBUGF("[cron][collect] pass at {} of {}: {} values\n", timestamp,
              group.Fs.empty() ? std::string() : group.Fs.front().Name, items.size());
  UpdateBuiltInLatency(stats, start, timer);

  const auto cfg = config::Current();
  for (auto& v : items) {
    v.set_endpoint(cfg->Ip);
    v.set_timestamp(timestamp);
    v.set_frequency(group.Interval);
  }
  sink(items, [stamped = cfg](std::span<MetricValue> run) {
    const auto now = config::Current();
    if (now == stamped || now->Ip == stamped->Ip) return;
    for (auto& v : run) v.set_endpoint(now->Ip);
  });
  if (!items.empty()) stats.LastUploadTime.store(base::UnixSecondsOf(clock()));
}

}  // namespace

void RunCollectTasks(std::stop_token stop, std::span<const FuncsAndInterval> groups, const Sink& sink,
                     Statistics& stats, base::Timer& timer, const base::Clock& clock, base::Random& random) {
  // Each group first waits a random part of its period. Ticks fall in the
  // middle of a wall-clock second: a tick a few milliseconds late then keeps
  // its second, where one due at x.99 would be stamped with the next second
  // and leave its own without a pass. The pauses are whole seconds, so one
  // offset puts every group's ticks there.
  const base::SteadyTime begin = timer.Now();
  const auto into_second = clock().time_since_epoch() % std::chrono::seconds(1);
  const auto to_middle = std::chrono::duration_cast<base::SteadyDuration>(
      (std::chrono::milliseconds(1500) - into_second) % std::chrono::seconds(1));
  std::vector<GroupTicks> ticks;
  ticks.reserve(groups.size());
  for (const auto& group : groups) {
    const base::SteadyDuration period = base::ConfiguredSeconds(group.Interval);
    const base::SteadyDuration pause = base::ConfiguredSeconds(random.Int(group.Interval));
    ticks.push_back({.group = group, .period = period, .next = begin + pause + to_middle + period});
  }
  if (ticks.empty()) return;
  for (;;) {
    const auto due = std::ranges::min_element(ticks, {}, &GroupTicks::next)->next;
    if (timer.Now() < due ? !timer.SleepUntil(stop, due) : stop.stop_requested()) return;
    const base::SteadyTime now = timer.Now();
    for (auto& t : ticks) {
      if (now < t.next) continue;
      // A stop asked during one group's pass ends the task before the next.
      if (stop.stop_requested()) return;
      // Ticks that fell due during a long pass, or while the thread woke
      // late, merge into this one; the next comes on the period's grid.
      t.next += ((now - t.next) / t.period + 1) * t.period;
      const int64_t timestamp = base::UnixSecondsOf(clock());
      // Two passes stamped with one second would give a series two values
      // for it: a tick that falls in the second of the last pass is dropped.
      if (timestamp == t.last_timestamp) continue;
      t.last_timestamp = timestamp;
      RunPass(t.group, timestamp, sink, stats, timer, clock);
    }
  }
}

void RunCollectTask(std::stop_token stop, int64_t interval, const std::vector<NamedCollector>& fs, const Sink& sink,
                    Statistics& stats, base::Timer& timer, const base::Clock& clock, base::Random& random) {
  const FuncsAndInterval group{.Fs = fs, .Interval = interval};
  RunCollectTasks(stop, {&group, 1}, sink, stats, timer, clock, random);
}

}  // namespace agent::metrics
