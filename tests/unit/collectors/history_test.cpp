#include "collectors/history.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/manual_timer.h"
#include "support/temp_dir.h"

namespace agent::collectors {
namespace {

using namespace std::chrono_literals;

TEST(HistorySamplers, CpuSamplesFirstThenOncePerSecond) {
  testing::LogCapture log;
  testing::TempDir dir;
  dir.Write("proc/stat", "cpu0 10 0 0 90\n");
  Histories histories(dir.path().string());
  const CpuHistory& cpu = histories.cpu;
  testing::ManualTimer timer;
  {
    auto samplers = histories.Samplers();
    ASSERT_EQ(samplers.size(), 1u);
    auto sampler = StartSampler(std::move(samplers[0]), timer);

    ASSERT_TRUE(timer.WaitForSleepers(1));
    EXPECT_NE(cpu.GetProcStats().newest, nullptr);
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
    auto sampler = StartSampler({5s, [&] {
                                   if (++calls == 1) throw std::runtime_error("broken");
                                 }},
                                timer);
    ASSERT_TRUE(timer.WaitForSleepers(1));
    timer.Advance(5s);
    ASSERT_TRUE(timer.WaitForSleepers(1));
  }
  EXPECT_EQ(calls, 2);
  EXPECT_NE(log.Lines().find("[ERROR][cron][InitDataHistory] sample failed: broken\n"), std::string::npos)
      << log.Lines();
}

}  // namespace
}  // namespace agent::collectors
