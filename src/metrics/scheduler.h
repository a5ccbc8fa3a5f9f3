// The collection tasks: one per collector group that may block (it runs
// commands, asks file systems or the network), and one for all the groups
// that never block; each group keeps its own period.
//
// A group waits a random part of its period first, so that groups sharing a
// period do not all run in the same second, then runs one pass per tick;
// ticks fall in the middle of a wall-clock second, so that a tick a little
// late is still stamped with its own second.
// A pass calls the group's collectors in order and gathers all their values
// before handing any on, so the recorded latency measures collection alone.
// Every value is then stamped with the configured "ip", the tick's wall time
// in whole seconds and the group's period, and the whole pass is handed to
// the sink, which blocks while the receive queue is full. A value carries the
// "ip" of the moment it is queued: the sink calls back before each run of
// values enters the queue, and a reload since the stamping is applied then,
// even within a pass. Ticks that fall due during a long pass are merged into
// one; passes of one group never overlap, and never two fall in one second
// of the wall clock (a tick in the second of the last pass is dropped).
// Groups that share a task run their passes one after the other, and a full
// queue holds them all.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/rand.h"
#include "base/ticker.h"
#include "metrics/mappers.h"
#include "metrics/metric_value.h"
#include "metrics/statistics.h"

namespace agent::metrics {

// Called on each run of a pass's values right before the run is queued.
using EnterQueue = std::function<void(std::span<MetricValue>)>;
// Takes one stamped pass: queues its values in order, calling `enter` on
// each run of them first, and blocks while the receive queue is full. The
// values stay the caller's.
using Sink = std::function<void(std::span<MetricValue> pass, const EnterQueue& enter)>;

// The running collection tasks. Destroying the object (or Stop) asks them to
// stop and waits for them; a task blocked in the sink ends once the sink
// returns.
class CollectTasks {
 public:
  CollectTasks() = default;
  explicit CollectTasks(std::vector<std::jthread> tasks) : tasks_(std::move(tasks)) {}
  CollectTasks(CollectTasks&&) = default;
  CollectTasks& operator=(CollectTasks&&) = default;

  size_t size() const { return tasks_.size(); }
  void Stop();

 private:
  std::vector<std::jthread> tasks_;
};

// Waits one second, then starts one task per group of `mappers` that may
// block, in table order, and one for those that never block, unless transfer.enabled is false (then logs a warning and
// starts nothing). The collectors of `mappers`, `stats`, `timer`, `clock` and `random` (which draws the first pauses)
// must outlive the returned tasks.
[[nodiscard]] CollectTasks StartCollectTasks(const Mappers& mappers, Sink sink, Statistics& stats,
                                             base::Timer& timer = base::RealTimer(),
                                             base::Clock clock = base::SystemClock(),
                                             base::Random& random = base::SystemRandom());

// The body of a collection task that runs `groups` (positive intervals, in
// seconds) on the calling thread, each on its own schedule; when ticks of
// several fall due together, their passes run in the order of `groups`.
// Returns only when `stop` is requested.
void RunCollectTasks(std::stop_token stop, std::span<const FuncsAndInterval> groups, const Sink& sink,
                     Statistics& stats, base::Timer& timer = base::RealTimer(),
                     const base::Clock& clock = base::SystemClock(), base::Random& random = base::SystemRandom());

// RunCollectTasks of one group.
void RunCollectTask(std::stop_token stop, int64_t interval, const std::vector<NamedCollector>& fs, const Sink& sink,
                    Statistics& stats, base::Timer& timer = base::RealTimer(),
                    const base::Clock& clock = base::SystemClock(), base::Random& random = base::SystemRandom());

}  // namespace agent::metrics
