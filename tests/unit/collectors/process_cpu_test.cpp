/*
 * Checks the store of the last CPU percent per pid and the measurement of such a percent.
 * MeasureCpuPercent reads the stat file of a process, sleeps on the timer it is given and reads
 * the file again, so it blocks until the manual timer is advanced. The tests therefore run it in a
 * thread, wait for it to sleep, change the file, advance the timer and join before they look at
 * the result.
 */
#include "collectors/process_cpu.h"

#include <unistd.h>

#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/process.h"
#include "support/log_capture.h"
#include "support/manual_timer.h"
#include "support/temp_dir.h"

namespace agent::collectors {
namespace {

// Just the user and system ticks vary, the 14th and 15th fields of a stat line.
std::string StatLine(uint64_t utime, uint64_t stime) {
  return fmt::format("77 (svc) S 1 77 77 0 -1 0 0 0 0 0 {} {} 0 0 20 0 1 0 500 1 2\n", utime, stime);
}

TEST(ProcessCpuHistory, StoresTheLastPercentPerPid) {
  ProcessCpuHistory history;
  testing::LogCapture log;
  const auto never = history.Get(42);
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error(), "[getProcessStat] GProcessCPUMap no this pid");
  EXPECT_NE(log.Lines().find("[ERROR][funcs][getProcessStat] Pid is not existed.\n"), std::string::npos);
  history.Add(42, 12.5);
  history.Add(7, 1);
  history.Add(42, 30);
  EXPECT_EQ(history.Get(42).value(), 30);
  EXPECT_EQ(history.Snapshot(), (std::map<int32_t, double>{{7, 1}, {42, 30}}));
}

TEST(MeasureCpuPercent, TicksSpentOverTheWindow) {
  testing::TempDir root;
  root.Write("proc/77/stat", StatLine(100, 40));
  testing::ManualTimer timer;
  double percent = -1;
  std::jthread measure(
      [&](std::stop_token stop) { percent = MeasureCpuPercent(root.path().string(), 77, timer, stop); });
  // Without this wait the file could be rewritten before the first read, and both reads would then
  // see the same ticks.
  ASSERT_TRUE(timer.WaitForSleepers(1));
  // One second of user time and half a second of system time, in the host's own tick unit, make
  // 1.5 s of 2 s, or 75 percent.
  const auto ticks = static_cast<uint64_t>(host::TicksPerSecond());
  // Three quarters of a CPU over two seconds.
  root.Write("proc/77/stat", StatLine(100 + ticks, 40 + ticks / 2));
  timer.Advance(std::chrono::seconds(2));
  measure.join();
  EXPECT_DOUBLE_EQ(percent, 75.0);
}

TEST(MeasureCpuPercent, MissingOrVanishingProcessGivesZero) {
  testing::TempDir root;
  testing::ManualTimer timer;
  testing::LogCapture log;
  EXPECT_EQ(MeasureCpuPercent(root.path().string(), 77, timer, {}), 0);
  EXPECT_NE(log.Lines().find("[ERROR][funcs][GetPIDCPUPercent] Get process error: "), std::string::npos);

  root.Write("proc/77/stat", StatLine(1, 1));
  // Starts at -1 so that the 0 expected below must have been written by the measurement.
  double percent = -1;
  std::jthread measure(
      [&](std::stop_token stop) { percent = MeasureCpuPercent(root.path().string(), 77, timer, stop); });
  ASSERT_TRUE(timer.WaitForSleepers(1));
  std::filesystem::remove(root.path() / "proc/77/stat");
  timer.Advance(std::chrono::seconds(1));
  measure.join();
  EXPECT_EQ(percent, 0);
  EXPECT_NE(log.Lines().find("[ERROR][funcs][GetPIDCPUPercent] Get process percent error: open "), std::string::npos)
      << log.Lines();
}

}  // namespace
}  // namespace agent::collectors
