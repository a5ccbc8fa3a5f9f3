// The collection tasks, run in virtual time with a wall clock that follows
// the virtual timer.
#include "metrics/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "metrics/registry.h"
#include "metrics/statistics.h"
#include "support/fake_collector.h"
#include "support/log_capture.h"
#include "support/scoped_config.h"
#include "support/virtual_timer.h"

namespace agent::metrics {
namespace {

using namespace std::chrono_literals;

// Wall time at virtual time zero; the fraction shows whether the stamp is
// rounded down to whole seconds.
const base::TimePoint kEpoch = base::TimePoint(std::chrono::milliseconds(1'700'000'000'750));

// Computes the expected stamp: kEpoch plus the virtual time, floored to seconds. At 200 ms the sum
// is 1700000000.950 s and gives 1700000000; at 300 ms it is 1700000001.050 s and gives 1700000001.
// It leaves out wall_offset_, so it fits only tests that keep that at zero.
int64_t StampAt(base::SteadyTime t) {
  return std::chrono::floor<std::chrono::seconds>(kEpoch.time_since_epoch() + (t - base::SteadyTime{})).count();
}

// Each call returns a fresh copy, so moving the values of one pass into the queue leaves the next
// pass intact.
std::function<CollectResult()> Returns(CollectResult result) {
  return [result] { return result; };
}

// The values count up from 1 in list order; being whole numbers, they are not changed by the
// rounding in NewMetricValue.
MetricValues Values(std::initializer_list<const char*> metrics) {
  MetricValues out;
  double x = 1;
  for (const char* m : metrics) out.push_back(NewMetricValue(m, kGauge, {}, x++));
  return out;
}

// Runs RunCollectTask on the test's own thread against a virtual timer and a clock derived from
// it, so passes a minute apart need no real waiting. A NamedCollector holds just a plain pointer
// to its collector, so the fixture keeps the collectors themselves in fakes_.
class CollectTest : public ::testing::Test {
 protected:
  // Runs one group as its task would, stopping after `passes` passes (the
  // last collector of the group counts them); returns what was queued.
  MetricValues RunPasses(int64_t interval, std::vector<NamedCollector> fs, int passes,
                         const std::function<void(const MetricValue&)>& on_queue = {}) {
    std::stop_source stop;
    int done = 0;
    // Wraps the last collector, so fs must not be empty. The capture of inner is evaluated before
    // the assignment, so the wrapper calls the collector it replaces and not itself. The wrapper
    // stays in fakes_ with references to these locals and must not be called after RunPasses
    // returns.
    fs.back().Instance = Owned(std::string(fs.back().Instance->Name()), [&, inner = fs.back().Instance] {
      // The last collector must not throw: the exception would skip the count below and the stop
      // would not be requested.
      auto got = inner->Collect();
      // The stop comes while the last pass is still collecting, and the tests expect that pass to
      // be queued in full: two values over three passes give six.
      if (++done == passes) stop.request_stop();
      return got;
    });
    MetricValues queued;
    // Queues value by value, as a queue with room for one at a time would.
    Sink sink = [&](std::span<MetricValue> pass, const EnterQueue& enter) {
      for (auto& v : pass) {
        // enter has to run before the move, because it fills in the endpoint on the value itself;
        // after the move it would write to an emptied object.
        enter({&v, 1});
        queued.push_back(std::move(v));
        if (on_queue) on_queue(queued.back());
      }
    };
    RunCollectTask(stop.get_token(), interval, fs, sink, stats_, timer_, clock_);
    EXPECT_EQ(done, passes);
    return queued;
  }

  // A collector kept alive by the fixture.
  Collector* Owned(std::string name, std::function<CollectResult()> collect) {
    // The pointer refers to the heap object, so it stays valid while fakes_ grows.
    return fakes_.emplace_back(std::make_unique<testing::FakeCollector>(std::move(name), std::move(collect))).get();
  }
  // A group member named "agent/funcs." + `name`.
  NamedCollector Named(const std::string& name, std::function<CollectResult()> collect) {
    return {"agent/funcs." + name, Owned(name, std::move(collect))};
  }

  // A collector that notes the virtual time of each call.
  NamedCollector Noting(std::vector<base::SteadyTime>& calls, MetricValues values) {
    // calls is held by reference and must outlive the run; values is copied, so each pass returns
    // the full list.
    return Named("CpuMetrics", [this, &calls, values]() -> CollectResult {
      calls.push_back(timer_.Now());
      return values;
    });
  }

  // The groups of `table` over fakes of the names it lists, which must fit.
  Mappers GroupsOf(const config::GlobalConfig& cfg, std::span<const CollectorGroup> table,
                   std::vector<std::unique_ptr<Collector>> collectors) {
    auto built = BuildMappers(cfg, collectors, table);
    EXPECT_TRUE(built.has_value()) << built.error();
    // Moving the unique_ptrs does not move the collectors, so the Instance pointers in built stay
    // valid.
    for (auto& c : collectors) fakes_.push_back(std::move(c));
    // On an error the caller gets no groups and fails at its own size check instead of on an
    // exception.
    return built.value_or(Mappers{});
  }

  std::deque<std::unique_ptr<Collector>> fakes_;
  Statistics stats_;

  testing::ScopedConfig config_{[](config::GlobalConfig& c) {
    c.Ip = "127.0.0.2";
    c.Transfer.Enabled = true;
  }};
  testing::VirtualTimer timer_;
  base::SteadyDuration wall_offset_{};  // a step of the wall clock against the timer
  // Worked out from timer_ on each call, so sleeping and Advance move both clocks together and
  // only wall_offset_ can part them.
  base::Clock clock_ = [this] {
    return kEpoch +
           std::chrono::duration_cast<base::TimePoint::duration>(timer_.Now() - base::SteadyTime{} + wall_offset_);
  };
};

TEST_F(CollectTest, EachPassStampsOneTimestampAndTheGroupPeriod) {
  struct Case {
    int64_t configured;
    int64_t period;
  } cases[] = {{15, 15}, {0, 60}, {-5, 60}};
  for (const auto& c : cases) {
    config::GlobalConfig cfg;
    cfg.Interval.Cpu = c.configured;
    std::vector<base::SteadyTime> calls;
    std::vector<std::unique_ptr<Collector>> collectors;
    collectors.push_back(std::make_unique<testing::FakeCollector>("CpuMetrics", [&]() -> CollectResult {
      calls.push_back(timer_.Now());
      return Values({"a", "b"});
    }));
    const CollectorGroup table[] = {{{"CpuMetrics"}, [](const config::GlobalConfig& g) { return g.Interval.Cpu; }}};
    const auto mappers = GroupsOf(cfg, table, std::move(collectors));
    ASSERT_EQ(mappers.size(), 1u);
    ASSERT_EQ(mappers[0].Interval, c.period);

    // The timer runs on from one case to the next, so the start delay has to be measured from
    // here.
    const auto start = timer_.Now();
    const auto queued = RunPasses(mappers[0].Interval, mappers[0].Fs, 3);
    ASSERT_EQ(queued.size(), 6u);
    ASSERT_EQ(calls.size(), 3u);
    // A random delay under one period, then the first tick one period later.
    EXPECT_GE(calls[0] - start, std::chrono::seconds(c.period)) << c.configured;
    EXPECT_LT(calls[0] - start, std::chrono::seconds(2 * c.period)) << c.configured;
    // Each pass queues two values, so i / 2 is the pass and i % 2 the place within it: value 5 is
    // the b of the third call.
    for (size_t i = 0; i < queued.size(); ++i) {
      const auto& v = queued[i];
      EXPECT_EQ(v.metric(), i % 2 ? "b" : "a");
      EXPECT_EQ(v.endpoint(), "127.0.0.2");
      EXPECT_EQ(v.frequency(), c.period);
      EXPECT_EQ(v.timestamp(), StampAt(calls[i / 2])) << c.configured << " value " << i;
    }
    // Indexes 0, 2 and 4 open the three passes. Their ticks share the same fraction of a second,
    // so flooring does not disturb the difference.
    EXPECT_EQ(queued[2].timestamp() - queued[0].timestamp(), c.period);
    EXPECT_EQ(queued[4].timestamp() - queued[2].timestamp(), c.period);
  }
}

TEST_F(CollectTest, FailedAndEmptyCollectorsAreLoggedWhileTheOthersGoOut) {
  testing::LogCapture log;
  // ProcessStatus stands last because RunPasses counts passes in the last collector, which has to
  // return normally.
  std::vector<NamedCollector> fs{
      Named("PortMetrics", Returns(std::unexpected("[funcs][PortMetrics] no port list"))),
      Named("ProcessMetricsSafe", Returns(MetricValues{})),
      Named("Top", []() -> CollectResult { throw std::runtime_error("no top"); }),
      Named("ProcessStatus", Returns(Values({"x", "y"}))),
  };
  const auto queued = RunPasses(30, fs, 2);
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_EQ(queued[0].metric(), "x");
  EXPECT_EQ(queued[1].metric(), "y");
  // Counts queued values: two from ProcessStatus in each of two passes. The next test shows that
  // empty passes add nothing.
  EXPECT_EQ(stats_.BuiltInProcessNum.load(), 4);

  const std::string lines = log.Lines();
  // A returned error is logged with its own text and then as nil items; a throw is logged with its
  // what() text and then as nil items too. An empty list is merely informational.
  for (const char* want : {
           "[ERROR][funcs][PortMetrics] no port list\n",
           "[ERROR][cron][collect] items is nil, func name: agent/funcs.PortMetrics\n",
           "[INFO][cron][collect] items length is 0, func name: agent/funcs.ProcessMetricsSafe\n",
           "[ERROR][cron][collect] func name: agent/funcs.Top failed: no top\n",
           "[ERROR][cron][collect] items is nil, func name: agent/funcs.Top\n",
       }) {
    EXPECT_NE(lines.find(want), std::string::npos) << want << "\nin:\n" << lines;
  }
  EXPECT_EQ(lines.find("func name: agent/funcs.ProcessStatus"), std::string::npos) << lines;
}

TEST_F(CollectTest, LastUploadTimeMarksOnlyPassesThatQueuedValues) {
  RunPasses(30, {Named("DfMetrics", Returns(MetricValues{}))}, 2);
  EXPECT_EQ(stats_.LastUploadTime.load(), 0);
  EXPECT_EQ(stats_.BuiltInProcessNum.load(), 0);

  // The mark is the time queuing ended, after a sink that took 90 s.
  std::vector<base::SteadyTime> calls;
  RunPasses(30, {Noting(calls, Values({"a"}))}, 1, [&](const MetricValue&) { timer_.Advance(90s); });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(stats_.LastUploadTime.load(), StampAt(calls[0] + 90s));
}

TEST_F(CollectTest, EndpointIsReadForEveryValueEvenWithinAPass) {
  std::vector<base::SteadyTime> calls;
  bool changed = false;
  const auto queued = RunPasses(30, {Noting(calls, Values({"a", "b", "c"}))}, 2, [&](const MetricValue&) {
    // Runs after the first value was queued, so that one keeps the old address while the second,
    // in the same pass, already gets the new one.
    if (!changed) config::Update([](config::GlobalConfig& c) { c.Ip = "127.0.0.3"; });
    changed = true;
  });
  ASSERT_EQ(queued.size(), 6u);
  const char* want[] = {"127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.3"};
  for (size_t i = 0; i < queued.size(); ++i) EXPECT_EQ(queued[i].endpoint(), want[i]) << i;
}

TEST_F(CollectTest, LatencyCountsCollectionButNotQueuing) {
  const base::SteadyDuration pass_lengths[] = {2500ms, 700ms, 1999us};
  int pass = 0;
  std::vector<std::pair<int64_t, int64_t>> seen;  // (current, max) when the pass queues
  std::vector<NamedCollector> fs{
      Named("LoadAvgMetrics",
            [&]() -> CollectResult {
              // The two collectors share the pass length, so the latency is right only if it spans
              // the whole group. The second takes the remainder, which makes the sum exact even
              // where the halving rounds.
              timer_.Advance(pass_lengths[pass] / 2);
              return Values({"load"});
            }),
      Named("MemMetrics",
            [&]() -> CollectResult {
              timer_.Advance(pass_lengths[pass] - pass_lengths[pass] / 2);
              // Advanced in the last collector, so both use the same index during a pass.
              ++pass;
              return Values({"mem"});
            }),
  };
  RunPasses(60, fs, 3, [&](const MetricValue& v) {
    // Sampled at the first value of a pass, before the 10 s below, so the latency must already be
    // stored when queuing begins.
    if (v.metric() == "load") seen.emplace_back(stats_.BuiltInCurrentLatency.load(), stats_.BuiltInMaxLatency.load());
    timer_.Advance(10s);  // a full queue must not count as collection time
  });
  // 1999 us is cut to 1 ms rather than rounded to 2, and the maximum stays at the 2500 of the
  // first pass.
  const std::vector<std::pair<int64_t, int64_t>> want{{2500, 2500}, {700, 2500}, {1, 2500}};
  EXPECT_EQ(seen, want);
  // Two queued values moved the timer by 20 s after the last sample, and the latency must not have
  // followed.
  EXPECT_EQ(stats_.BuiltInCurrentLatency.load(), 1);
}

// Each collector keeps its own health, whichever group ran last; a failure
// that logged nothing and one that threw count as failures too.
TEST_F(CollectTest, EachCollectorRecordsItsLastDurationAndItsOutcomes) {
  GaugeRegistry gauges;
  int pass = 0;
  std::vector<NamedCollector> fs{
      Named("Top", []() -> CollectResult { throw std::runtime_error("no top"); }),
      Named("PortMetrics",
            [&]() -> CollectResult {
              timer_.Advance(50ms);
              // The first pass fails and the second returns an empty list, which counts as a
              // success, hence the one success and one failure expected for PortMetrics.
              if (pass == 0) return std::unexpected(std::string());
              return MetricValues{};
            }),
      Named("LoadAvgMetrics",
            [&]() -> CollectResult {
              // pass goes up here, in the last collector, so PortMetrics still sees 0 throughout
              // the first pass. The 300 ms are overwritten by the 100 ms of the second, leaving
              // 0.1 s.
              timer_.Advance(pass++ == 0 ? 300ms : 100ms);
              return Values({"load"});
            }),
  };
  std::deque<CollectorHealth> health;
  // A deque keeps its elements in place as it grows, so the Health pointers taken in this loop
  // stay valid; a vector could move them. RunPasses replaces only Instance in its copy of fs, so
  // Health carries over.
  for (auto& c : fs) c.Health = &health.emplace_back(gauges.HealthOf(std::string(c.Instance->Name())));
  RunPasses(30, fs, 2);

  struct Want {
    const char* collector;
    double last_duration;
    double succeeded;
    double failed;
  };
  const Want wants[] = {{"LoadAvgMetrics", 0.1, 2, 0}, {"PortMetrics", 0.05, 1, 1}, {"Top", 0, 0, 2}};
  for (const auto& want : wants) {
    // Asking again gives the series already there.
    const CollectorHealth h = gauges.HealthOf(want.collector);
    EXPECT_DOUBLE_EQ(h.last_duration.Value(), want.last_duration) << want.collector;
    EXPECT_EQ(h.succeeded.Value(), want.succeeded) << want.collector;
    EXPECT_EQ(h.failed.Value(), want.failed) << want.collector;
  }
}

TEST_F(CollectTest, TicksMissedDuringALongPassMergeIntoOne) {
  std::vector<base::SteadyTime> calls;
  std::vector<NamedCollector> fs{Named("CpuMetrics", [&]() -> CollectResult {
    calls.push_back(timer_.Now());
    if (calls.size() == 1) timer_.Advance(35s);
    return Values({"a"});
  })};
  const auto queued = RunPasses(10, fs, 4);
  ASSERT_EQ(calls.size(), 4u);
  // Due at +10, +20, +30 during the 35 s pass: one pass at once, then back
  // on the period grid.
  EXPECT_EQ(calls[1] - calls[0], 35s);
  EXPECT_EQ(calls[2] - calls[0], 40s);
  EXPECT_EQ(calls[3] - calls[0], 50s);
  ASSERT_EQ(queued.size(), 4u);
  // The late pass is stamped with the time it ran, 35 s after the first, and not with a tick it
  // was due at.
  EXPECT_EQ(queued[1].timestamp(), StampAt(calls[1]));
  EXPECT_EQ(queued[1].frequency(), 10);
}

TEST_F(CollectTest, TicksFallInTheMiddleOfAWallClockSecond) {
  std::vector<base::SteadyTime> calls;
  RunPasses(10, {Noting(calls, Values({"a"}))}, 3);
  ASSERT_EQ(calls.size(), 3u);
  for (const auto at : calls) {
    const auto wall = kEpoch.time_since_epoch() + (at - base::SteadyTime{});  // the clock follows the timer
    // Stamps are floored to seconds, so a tick at the half second can run somewhat early or late
    // and keep its stamp. With kEpoch at .750, such a tick falls on a virtual time ending in .750,
    // since the two add up to 1.5 s.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(wall % std::chrono::seconds(1)).count(), 500);
  }
}

TEST_F(CollectTest, NoTwoPassesAreStampedWithOneSecond) {
  std::vector<base::SteadyTime> calls;
  std::vector<NamedCollector> fs{Named("CpuMetrics", [&]() -> CollectResult {
    calls.push_back(timer_.Now());
    // The first pass took its stamp before this step. The tick 10 s later therefore reads the same
    // wall second again and is dropped, and the one at 20 s reads a period later and runs.
    if (calls.size() == 1) wall_offset_ = -10s;  // the wall clock steps back one period
    return Values({"a"});
  })};
  const auto queued = RunPasses(10, fs, 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1] - calls[0], 20s) << "the tick that fell in the first pass's second is dropped";
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_NE(queued[0].timestamp(), queued[1].timestamp());
}

// Virtual time shared by several tasks, each allowed a few sleeps; a task
// that used them up parks until it is asked to stop, so that started tasks
// settle instead of spinning through virtual time.
class ParkingTimer final : public base::Timer {
 public:
  explicit ParkingTimer(int sleeps_per_thread) : sleeps_(sleeps_per_thread) {}
  base::SteadyTime Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Each thread has its own allowance of sleeps, but the time is shared, so a jump made by one
  // task is seen by the others. False tells the caller that a stop was requested.
  bool SleepUntil(std::stop_token stop, base::SteadyTime until) override {
    std::unique_lock lock(mu_);
    // operator[] starts a new thread's count at 0, so the first sleep counts as 1.
    if (++slept_[std::this_thread::get_id()] <= sleeps_) {
      // Another task may already have moved now_ past this deadline, and time must not run
      // backwards.
      if (until > now_) now_ = until;
      return !stop.stop_requested();
    }
    // The predicate stays false, so only the stop token ends this wait. Waiting on a token is what
    // condition_variable_any offers and condition_variable does not.
    cv_.wait(lock, stop, [] { return false; });
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  base::SteadyTime now_{};
  const int sleeps_;
  std::map<std::thread::id, int> slept_;
};

TEST_F(CollectTest, CollectStartsOneTaskPerGroup) {
  config::GlobalConfig cfg;
  cfg.Interval.Cpu = 15;
  cfg.Interval.Mem = 20;
  std::vector<std::unique_ptr<Collector>> collectors;
  collectors.push_back(std::make_unique<testing::FakeCollector>("CpuMetrics", Returns(Values({"cpu"}))));
  collectors.push_back(std::make_unique<testing::FakeCollector>("MemMetrics", Returns(Values({"mem"}))));
  const CollectorGroup table[] = {{{"CpuMetrics"}, [](const config::GlobalConfig& g) { return g.Interval.Cpu; }},
                                  {{"MemMetrics"}, [](const config::GlobalConfig& g) { return g.Interval.Mem; }}};
  const auto mappers = GroupsOf(cfg, table, std::move(collectors));
  ParkingTimer timer(3);  // start delay, first tick, one more
  // Declared outside the block below, so the tasks that use these from their own threads are
  // stopped before they are destroyed.
  std::mutex mu;
  std::condition_variable cv;
  MetricValues queued;
  {
    auto tasks = StartCollectTasks(
        mappers,
        [&](std::span<MetricValue> pass, const EnterQueue& enter) {
          // Both tasks call this sink from their own threads, so the lock guards queued and also
          // pairs with the wait below.
          std::lock_guard lock(mu);
          enter(pass);
          for (auto& v : pass) queued.push_back(std::move(v));
          cv.notify_all();
        },
        stats_, timer, base::SystemClock());
    ASSERT_EQ(tasks.size(), 2u);
    // Declared after tasks and so released before tasks is destroyed. Otherwise a task waiting for
    // mu in the sink could not finish, and stopping it would hang.
    std::unique_lock lock(mu);
    auto has = [&](const char* metric) {
      return std::ranges::any_of(queued, [&](const MetricValue& v) { return v.metric() == metric; });
    };
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return has("cpu") && has("mem"); }));
  }  // the tasks stop here
  // Reads queued without the lock, which is fine once the tasks have ended.
  for (const auto& v : queued) {
    EXPECT_EQ(v.frequency(), v.metric() == "cpu" ? 15 : 20);
    EXPECT_EQ(v.endpoint(), "127.0.0.2");
  }
}

TEST_F(CollectTest, DisabledTransferStartsNothing) {
  config::Update([](config::GlobalConfig& c) { c.Transfer.Enabled = false; });
  testing::LogCapture log;
  int calls = 0;
  FuncsAndInterval group;
  group.Fs.push_back(Named("CpuMetrics", [&]() -> CollectResult {
    ++calls;
    return Values({"a"});
  }));
  group.Interval = 15;
  const Mappers mappers{group};
  auto tasks = StartCollectTasks(
      mappers, [](std::span<MetricValue>, const EnterQueue&) {}, stats_, timer_, clock_);
  EXPECT_EQ(tasks.size(), 0u);
  // With transfer disabled the call still spends one second on the timer before it returns without
  // tasks.
  EXPECT_EQ(timer_.Elapsed(), 1s);
  EXPECT_EQ(calls, 0);
  const std::string lines = log.Lines();
  const std::string want = "[WARN][cron][Collect] transfer is disable\n";
  const auto at = lines.find(want);
  EXPECT_NE(at, std::string::npos) << lines;
  EXPECT_EQ(lines.find(want, at + 1), std::string::npos) << "written once";
}

}  // namespace
}  // namespace agent::metrics
