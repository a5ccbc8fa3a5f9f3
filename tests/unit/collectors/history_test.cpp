#include "collectors/history.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/manual_timer.h"
#include "support/temp_dir.h"

namespace agent::collectors {
namespace {

using namespace std::chrono_literals;

TEST(InitDataHistory, SamplesFirstThenOncePerSecond) {
  testing::LogCapture log;
  testing::TempDir dir;
  dir.Write("proc/stat", "cpu0 10 0 0 90\n");
  CpuHistory cpu(dir.path().string());
  testing::ManualTimer timer;
  {
    auto sampler = InitDataHistory(cpu, timer);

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

}  // namespace
}  // namespace agent::collectors
