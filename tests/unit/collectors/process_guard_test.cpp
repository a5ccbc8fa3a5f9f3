#include "collectors/process_guard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/manual_timer.h"
#include "support/settable_clock.h"

namespace agent::collectors {
namespace {

using TagList = std::vector<std::string>;

class SleepGuardTest : public ::testing::Test {
 protected:
  // One collection, a minute after the previous one.
  GuardedPass Collect(const std::vector<int32_t>& pids, const std::string& name = "nginx", int32_t type = 1) {
    clock_.Advance(60);
    timer_.Advance(std::chrono::seconds(60));
    return guard_.Pass(name, type, pids);
  }

  testing::SettableClock clock_{1700000000};
  testing::ManualTimer timer_;
  ProcessSleepGuard guard_{clock_.clock(), timer_};
};

TEST_F(SleepGuardTest, StableServiceCarriesItsPids) {
  auto first = Collect({100, 101});
  EXPECT_EQ(first.AliveTag, "process=nginx,type=cmd");
  EXPECT_EQ(first.PidTags, (TagList{"process=nginx,pid=100,type=cmd", "process=nginx,pid=101,type=cmd"}));
  auto second = Collect({100, 101});
  // The liveness value carries the tag left by the previous collection.
  EXPECT_EQ(second.AliveTag, "process=nginx,pid=101,type=cmd");
  EXPECT_EQ(second.PidTags, first.PidTags);
  EXPECT_EQ(Collect({}, "java", 2).AliveTag, "process=java,type=arg");
  EXPECT_EQ(Collect({7}, "odd", 9).PidTags, TagList{"process=odd,pid=7,type="});
}

TEST_F(SleepGuardTest, RestartingServiceSleepsAndRecovers) {
  Collect({100});
  // Six restarts under new pids after the first collection.
  for (int32_t pid = 101; pid <= 106; ++pid) {
    EXPECT_EQ(Collect({pid}).PidTags, TagList{"process=nginx,pid=" + std::to_string(pid) + ",type=cmd"});
  }
  testing::LogCapture log;
  // Falls asleep; sees no new pid, so recovers in the same collection.
  auto asleep = Collect({106});
  EXPECT_EQ(asleep.AliveTag, "pid=-1,process=nginx,type=cmd");
  EXPECT_EQ(asleep.PidTags, TagList{"process=nginx,pid=-1,type=cmd"});
  const std::string lines = log.Lines();
  EXPECT_NE(lines.find("[INFO][funcs][getProcRecordByName] thread num more than threshold: 5, process tag be set as "
                       "-1, name: nginx\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[INFO][funcs][ProcessMetricsSafe] process recovery from sleep state, Name: nginx, stable proc "
                       "num 1, sleep 1700000480\n"),
            std::string::npos)
      << lines;
  // Normal again, but the pid stays hidden for 180 seconds from the fall.
  EXPECT_EQ(Collect({106}).PidTags, TagList{"process=nginx,pid=-1,type=cmd"});
  EXPECT_EQ(Collect({106}).PidTags, TagList{"process=nginx,pid=-1,type=cmd"});
  EXPECT_EQ(Collect({106}).PidTags, TagList{"process=nginx,pid=106,type=cmd"});
  // Recovery reset the count: five more new pids do not put it to sleep.
  for (int32_t pid = 107; pid <= 111; ++pid) Collect({pid});
  EXPECT_EQ(Collect({111}).PidTags, TagList{"process=nginx,pid=111,type=cmd"});
}

TEST_F(SleepGuardTest, ServiceThatKeepsSpawningStaysAsleep) {
  Collect({100});
  for (int32_t pid = 101; pid <= 106; ++pid) Collect({pid});
  for (int32_t pid = 200; pid < 210; ++pid) {
    auto pass = Collect({pid - 1, pid});  // one new pid in every collection
    EXPECT_EQ(pass.AliveTag, "pid=-1,process=nginx,type=cmd") << pid;
    EXPECT_EQ(pass.PidTags, (TagList{"process=nginx,pid=-1,type=cmd", "process=nginx,pid=-1,type=cmd"})) << pid;
  }
  // The spawning stops: every pid was seen before, so it recovers.
  auto calm = Collect({208, 209});
  EXPECT_EQ(calm.AliveTag, "pid=-1,process=nginx,type=cmd");
  clock_.Advance(180);
  EXPECT_EQ(Collect({208, 209}).PidTags, (TagList{"process=nginx,pid=208,type=cmd", "process=nginx,pid=209,type=cmd"}));
}

TEST_F(SleepGuardTest, RecordsAndPidsAreForgottenWhenOld) {
  Collect({100});
  // Unseen for nine hours: the record is gone and the next one starts new,
  // learning its pids without counting them.
  clock_.Advance(9 * 3600);
  timer_.Advance(std::chrono::hours(9));
  EXPECT_EQ(Collect({1, 2, 3, 4, 5, 6, 7}).AliveTag, "process=nginx,type=cmd");
  EXPECT_EQ(Collect({1, 2, 3, 4, 5, 6, 7}).PidTags.back(), "process=nginx,pid=7,type=cmd");
  // Pids seen more than an hour ago count as new again.
  clock_.Advance(3600);
  timer_.Advance(std::chrono::hours(1));
  Collect({1, 2, 3});
  EXPECT_EQ(Collect({1}).AliveTag, "process=nginx,pid=3,type=cmd");
  Collect({4, 5, 6});
  EXPECT_EQ(Collect({6}).AliveTag, "pid=-1,process=nginx,type=cmd");
}

}  // namespace
}  // namespace agent::collectors
