/*
 * Drives the background samplers and the kernel log watch that Histories hands out, mostly on a
 * timer moved by hand so that long pauses take no real time. A test starts a task, waits until it
 * sleeps on the timer, which means its sample is finished, then reads the history and advances the
 * timer by the pause. Where samples carry timestamps, a separate settable clock supplies them and
 * has to be moved as well. Leaving the inner scope stops the task before final counts and logs are
 * checked.
 */
#include "collectors/history.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/manual_timer.h"
#include "support/process.h"
#include "support/scoped_config.h"
#include "support/settable_clock.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace agent::collectors {
namespace {

using namespace std::chrono_literals;

const std::string kNormalProc = AGENT_FIXTURES_DIR "/proc/normal";

// Positions in Histories::Samplers().
constexpr std::size_t kCpu = 0;
constexpr std::size_t kDisk = 1;
constexpr std::size_t kNet = 2;
constexpr std::size_t kAgentProcess = 3;
constexpr std::size_t kMonitoredProcesses = 4;

TEST(HistorySamplers, CpuSamplesFirstThenOncePerSecond) {
  testing::LogCapture log;
  testing::TempDir dir;
  dir.Write("proc/stat", "cpu0 10 0 0 90\n");
  Histories histories(dir.path().string());
  const CpuHistory& cpu = histories.cpu;
  testing::ManualTimer timer;
  {
    auto samplers = histories.Samplers();
    // The position constants above index into this vector. The check covers the count but not the
    // order, so a sampler that is added or moved needs those constants adjusted too.
    ASSERT_EQ(samplers.size(), 5u);
    auto sampler = StartSampler(std::move(samplers[kCpu]), timer);

    // A sleeper on the timer means that the first sample is complete; reading the history before
    // this point would race with the sampler's thread.
    ASSERT_TRUE(timer.WaitForSleepers(1));
    EXPECT_NE(cpu.GetProcStats().newest, nullptr);
    // Usage is worked out from two snapshots, so one sample gives a newest entry but nothing to
    // compare it with.
    EXPECT_FALSE(cpu.CpuPrepared());

    dir.Write("proc/stat", "cpu0 20 0 0 180\n");
    timer.Advance(999ms);
    EXPECT_FALSE(cpu.CpuPrepared()) << "the next sample comes a whole second later";
    timer.Advance(1ms);
    ASSERT_TRUE(timer.WaitForSleepers(1));
    ASSERT_TRUE(cpu.CpuPrepared());
    const auto prepared = cpu.GetProcStats();
    EXPECT_EQ(prepared.newest->Cpus.at("cpu0").User, 20u);

    // A failed read leaves the history alone and the task goes on.
    std::filesystem::remove(dir / "proc/stat");
    // The file is gone for this sample. Had the failed read been stored, the old newest snapshot
    // would have moved to previous; the pointer comparisons below show that neither place changed.
    timer.Advance(1s);
    ASSERT_TRUE(timer.WaitForSleepers(1));
    EXPECT_EQ(cpu.GetProcStats().newest, prepared.newest);
    EXPECT_EQ(cpu.GetProcStats().previous, prepared.previous);
  }  // stopping the sampler ends its sleep
  EXPECT_NE(log.Lines().find("[funcs][CurrentProcStat] read /proc/stat failed:"), std::string::npos);
}

TEST(HistorySamplers, AThrowingSampleIsLoggedAndTheTaskGoesOn) {
  testing::LogCapture log;
  testing::ManualTimer timer;
  int calls = 0;
  {
    // A sampler is a pair of functions: the first takes the sample, the second says how long to
    // sleep afterwards.
    auto sampler = StartSampler({[&](std::stop_token) {
                                   if (++calls == 1) throw std::runtime_error("broken");
                                 },
                                 [] { return 5s; }},
                                timer);
    // The first call has thrown by now. Reaching the sleep shows that a failed sample is followed
    // by the normal pause and neither ends the thread nor retries at once.
    ASSERT_TRUE(timer.WaitForSleepers(1));
    timer.Advance(5s);
    ASSERT_TRUE(timer.WaitForSleepers(1));
  }
  // One call threw at the start and one ran after the 5 s pause; the sampler has been stopped, so
  // the count is final.
  EXPECT_EQ(calls, 2);
  EXPECT_NE(log.Lines().find("[ERROR][cron][InitDataHistory] sample failed: broken\n"), std::string::npos)
      << log.Lines();
}

// Samplers on one thread keep their own pauses; one that falls due a few
// milliseconds after another takes its sample in the same wake-up.
TEST(HistorySamplers, SamplersSharingAThreadKeepTheirOwnPauses) {
  testing::ManualTimer timer;
  // The counters are atomic because the test reads them while the sampling thread is still
  // running.
  std::atomic<int> every_second{0};
  std::atomic<int> slightly_later{0};
  std::atomic<int> every_three{0};
  std::vector<Sampler> samplers;
  samplers.push_back({[&](std::stop_token) { ++every_second; }, [] { return 1s; }});
  samplers.push_back({[&](std::stop_token) { ++slightly_later; }, [] { return 1s + 5ms; }});
  samplers.push_back({[&](std::stop_token) { ++every_three; }, [] { return 3s; }});
  {
    auto thread = StartSamplers(std::move(samplers), "s.shared", timer);
    // One sleeper stands for three samplers here, since they share a single thread that sleeps
    // until the next one is due.
    ASSERT_TRUE(timer.WaitForSleepers(1));
    EXPECT_EQ(every_second, 1);
    EXPECT_EQ(slightly_later, 1);
    EXPECT_EQ(every_three, 1);
    for (int second = 1; second <= 3; ++second) {
      timer.Advance(1s);
      ASSERT_TRUE(timer.WaitForSleepers(1));
      EXPECT_EQ(every_second, 1 + second);
      // After the first advance the time is 1000 ms and this sampler is due at 1005 ms. Without
      // the shared wake-up its count would still be 1 here, not 2.
      EXPECT_EQ(slightly_later, 1 + second) << "taken with the one due 5 ms earlier";
      // Taken at the start and again at 3 s, so the count stays at 1 for seconds 1 and 2 and
      // becomes 2 at second 3.
      EXPECT_EQ(every_three, second < 3 ? 1 : 2);
    }
  }
}

TEST(HistorySamplers, InterfacesSampledAtOnceThenEveryNetIntervalWithSixtyForZero) {
  testing::ScopedConfig cfg([](config::GlobalConfig&) {});  // interval.net 0
  testing::ManualTimer timer;
  testing::SettableClock clock(1700000000);
  Histories histories(kNormalProc, clock.clock());
  {
    auto sampler = StartSampler(std::move(histories.Samplers()[kNet]), timer);
    ASSERT_TRUE(timer.WaitForSleepers(1));
    EXPECT_EQ(histories.net.GetIfStats().size(), 7u);
    // The zero is replaced in the current configuration itself, not just in the pause, so other
    // readers of Interval.Net see 60 too.
    EXPECT_EQ(config::Current()->Interval.Net, 60);

    // The clock stamps the samples and the timer wakes the task. The clock moves first so that the
    // sample taken on waking already carries the later time.
    clock.Advance(60);
    timer.Advance(59s);
    // After 59 s no second sample may exist, and a null previous entry is the sign of that.
    EXPECT_EQ(histories.net.GetIfStats().at("eth0").previous, nullptr);
    timer.Advance(1s);
    ASSERT_TRUE(timer.WaitForSleepers(1));
    // The difference between the two timestamps, in seconds: the clock was moved by 60 between the
    // samples.
    EXPECT_EQ(histories.net.NetDelta("eth0", NetTS), 60);
  }
}

TEST(HistorySamplers, AHugeNetIntervalSaturatesInsteadOfOverflowing) {
  testing::ScopedConfig cfg([](config::GlobalConfig& c) { c.Interval.Net = std::numeric_limits<int64_t>::max(); });
  Histories histories(kNormalProc);
  // About 9.2e18 seconds does not fit a duration with a finer tick, so the pause has to equal the
  // capped value that base::ConfiguredSeconds gives.
  EXPECT_EQ(histories.Samplers()[kNet].pause(), base::ConfiguredSeconds(std::numeric_limits<int64_t>::max()));
}

TEST(HistorySamplers, DisksTakeNothingUntilTheReleaseIsKnownThenOneSamplePerSecond) {
  testing::LogCapture log;
  testing::ManualTimer timer;
  testing::SettableClock clock(1700000000);
  Histories histories(kNormalProc, clock.clock());
  {
    auto sampler = StartSampler(std::move(histories.Samplers()[kDisk]), timer);
    ASSERT_TRUE(timer.WaitForSleepers(1));
    // The sample did run but was refused, because the release is still empty. The log line checked
    // at the end shows that empty version between the colon and the comma.
    EXPECT_TRUE(histories.disk.GetDiskStats().empty());

    histories.release.Set("5.15.0-91-generic");
    clock.Advance(1);
    timer.Advance(1s);
    ASSERT_TRUE(timer.WaitForSleepers(1));
    EXPECT_EQ(histories.disk.GetDiskStats().size(), 4u);
    clock.Advance(1);
    timer.Advance(1s);
    ASSERT_TRUE(timer.WaitForSleepers(1));
    // IOTs counts milliseconds: the clock moved 1 s between the two stored samples, giving 1000,
    // whereas NetTS in the test above counts seconds.
    EXPECT_EQ(histories.disk.IODelta("sda", IOTs), 1000u);
  }
  EXPECT_NE(log.Lines().find("[ERROR][sys][CheckKernelRelease] InValid kernel version: , Parse failed when split\n"),
            std::string::npos);
}

TEST(HistoryWatches, KernelLogWatchFollowsTheConfiguredLogWithItsRecordInTheLogDirectory) {
  testing::LogCapture log;
  testing::TempDir dir;
  const std::string messages = dir.Write("messages", "Dec 14 17:45:01 web1 kernel: [1.0] Out of memory: old\n");
  // The record's directory has to exist beforehand, as the watch cannot save its record in a
  // missing one.
  std::filesystem::create_directory(dir.path() / "log");
  testing::ScopedConfig cfg([&](config::GlobalConfig& c) {
    c.Collector.KlogFile = messages;
    c.Log.Logdir = dir / "log";
  });
  Histories histories(kNormalProc);
  // The rules are filled before the watch starts because it reads nothing until they are ready.
  histories.klog_rules.Replace({{1, "Out of memory", "", "oom"}});
  auto watches = histories.Watches();
  ASSERT_EQ(watches.size(), 1u);
  {
    auto watch = StartWatch(std::move(watches[0]));
    // The old line must be counted as already present before the new one is appended. If both were
    // there at the first open, the new line would be skipped with the old.
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return log.Lines().find("not found kernel.record file offset: 1") != std::string::npos; }, 20s));
    const std::string line = "Dec 14 17:45:02 web1 kernel: [2.0] Out of memory: Kill process 2";
    std::ofstream(messages, std::ios::app) << line << "\n";
    // The record is written after the alarm is raised, so once it holds the new line the match has
    // been counted and the Take below cannot come too early.
    ASSERT_TRUE(testing::WaitUntil([&] { return testing::ReadFile(dir.path() / "log/kernel.record") == line; }, 20s));
  }
  // Counts are keyed by the rule's pattern, not by its short name. The value is 1 because the line
  // present at the start was skipped.
  EXPECT_EQ(histories.kernel_log_alarm.Take(), (std::map<std::string, uint64_t, std::less<>>{{"Out of memory", 1}}));
}

TEST(HistoryWatches, AThrowingWatchIsLoggedAndStartedAgainAfterAPause) {
  testing::LogCapture log;
  testing::ManualTimer timer;
  std::atomic<int> calls = 0;
  {
    auto watch = StartWatch(
        [&](std::stop_token) {
          if (++calls == 1) throw std::runtime_error("broken");
        },
        timer);
    ASSERT_TRUE(timer.WaitForSleepers(1));
    // Still one call while the task sleeps: the restart waits for the pause instead of looping at
    // once on a watch that keeps failing.
    EXPECT_EQ(calls, 1);
    timer.Advance(kHistoryPeriod);
    // The second run returns: the watch has ended and sleeps no more.
    ASSERT_TRUE(testing::WaitUntil([&] { return calls == 2; }, 20s));
  }
  EXPECT_EQ(calls, 2);
  EXPECT_NE(log.Lines().find("[ERROR][cron][InitDataHistory] watch failed, starting it again: broken\n"),
            std::string::npos)
      << log.Lines();
}

TEST(HistorySamplers, ProcessSamplersPauseByTheirIntervals) {
  struct Case {
    int64_t agent_interval, transfer_interval;
    base::SteadyDuration agent_pause, monitored_pause;
  };
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  const auto longest = base::ConfiguredSeconds(kHuge);  // saturated: adding it to a clock cannot overflow
  // Zero and negative settings fall back to 10 s for the agent and 30 s for the monitored
  // processes. The monitored pause is half the transfer interval, so 90 gives 45 s, but it does
  // not drop below 1 s, so 1 gives 1 s. Half of the huge value is still beyond the cap and yields
  // the same longest pause.
  for (const Case& c : {Case{0, 0, 10s, 30s}, Case{-5, -1, 10s, 30s}, Case{20, 90, 20s, 45s}, Case{1, 1, 1s, 1s},
                        Case{kHuge, kHuge, longest, longest}}) {
    testing::ScopedConfig cfg([&](config::GlobalConfig& g) {
      g.Interval.Agent = c.agent_interval;
      g.Transfer.Interval = c.transfer_interval;
    });
    Histories histories(kNormalProc);
    auto samplers = histories.Samplers();
    EXPECT_EQ(samplers[kAgentProcess].pause(), c.agent_pause) << c.agent_interval;
    EXPECT_EQ(samplers[kMonitoredProcesses].pause(), c.monitored_pause) << c.transfer_interval;
  }
}

TEST(HistorySamplers, ProcessSamplersMeasureTheAgentAndTheMonitoredProcesses) {
  // The odd duration doubles as a marker: it appears in the child's command line, and the target
  // below is looked up by it rather than by the program's name.
  testing::Process child({"/bin/sleep", "30.6071"});
  // Until exec has happened the child still shows this test's command line, and a search for the
  // marker could miss it.
  ASSERT_TRUE(child.WaitForExec("30.6071"));
  // The real root is used instead of the fixture tree because the test looks up live process ids.
  Histories histories("/");
  tellurix3::MonitorProcess target;
  target.set_processname("30.6071");
  target.set_processtype(2);
  histories.monitored.Replace({{target}, {}});
  testing::ManualTimer timer;
  {
    auto agent = StartSampler(std::move(histories.Samplers()[kAgentProcess]), timer);
    auto monitored = StartSampler(std::move(histories.Samplers()[kMonitoredProcesses]), timer);
    // Two threads were started, so two sleepers mean that both first samples are done.
    ASSERT_TRUE(timer.WaitForSleepers(2));
  }
  EXPECT_TRUE(histories.process_cpu.Get(getpid()).has_value());
  EXPECT_TRUE(histories.process_cpu.Get(child.pid()).has_value());
}

}  // namespace
}  // namespace agent::collectors
