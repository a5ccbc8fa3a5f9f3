/*
 * Runs the interface and disk samplers on histories owned by the test, and checks the JSON text
 * made from a disk history. Two times are moved by hand: the timer wakes the sleeping task, and
 * the clock stamps what it samples. Waiting for one sleeper marks the end of a sample, after which
 * the history can be read.
 */
#include "collectors/host_samplers.h"

#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/manual_timer.h"
#include "support/scoped_config.h"
#include "support/settable_clock.h"

namespace agent::collectors {
namespace {

using namespace std::chrono_literals;

const std::string kRoot = AGENT_FIXTURES_DIR "/proc/normal";

TEST(StartIfStatsSampler, SamplesAtOnceThenEveryNetIntervalWithSixtyForZero) {
  testing::ScopedConfig cfg([](config::GlobalConfig&) {});  // interval.net 0
  testing::ManualTimer timer;
  testing::SettableClock clock(1700000000);
  NetHistory history;
  {
    auto sampler = StartIfStatsSampler(kRoot, history, timer, clock.clock());
    ASSERT_TRUE(timer.WaitForSleepers(1));
    EXPECT_EQ(history.GetIfStats().size(), 7u);
    EXPECT_EQ(config::Current()->Interval.Net, 60);

    // Moved before the timer, so that the sample taken on waking is stamped 60 s after the first;
    // with the clock left alone the delta at the end would be 0.
    clock.Advance(60);
    timer.Advance(59s);
    EXPECT_EQ(history.GetIfStats().at("eth0").previous, nullptr);
    timer.Advance(1s);
    ASSERT_TRUE(timer.WaitForSleepers(1));
    EXPECT_EQ(history.NetDelta("eth0", NetTS), 60);
  }
}

TEST(StartDiskStatsSampler, TakesNothingUntilTheReleaseIsKnownThenOneSamplePerSecond) {
  testing::LogCapture log;
  testing::ManualTimer timer;
  testing::SettableClock clock(1700000000);
  host::KernelRelease release;
  DiskHistory history;
  {
    auto sampler = StartDiskStatsSampler(kRoot, release, history, timer, clock.clock());
    ASSERT_TRUE(timer.WaitForSleepers(1));
    // An empty release makes the sample fail without ending the task, which tries again a second
    // later and finds the release set.
    EXPECT_TRUE(history.GetDiskStats().empty());

    release.Set("5.15.0-91-generic");
    clock.Advance(1);
    timer.Advance(1s);
    ASSERT_TRUE(timer.WaitForSleepers(1));
    EXPECT_EQ(history.GetDiskStats().size(), 4u);
    clock.Advance(1);
    timer.Advance(1s);
    ASSERT_TRUE(timer.WaitForSleepers(1));
    EXPECT_EQ(history.IODelta("sda", IOTs), 1000u);
  }
  EXPECT_NE(log.Lines().find("[ERROR][sys][CheckKernelRelease] InValid kernel version: , Parse failed when split\n"),
            std::string::npos);
}

TEST(DiskStatsJson, NewestFirstAndTheTimeInTheLocalZone) {
  const char* saved = std::getenv("TZ");
  // Copied into a string because the setenv calls below may invalidate the pointer that getenv
  // returned.
  const std::string saved_tz = saved ? saved : "";
  struct Case {
    const char* tz;
    const char* ts;
  };
  // POSIX zone strings count hours west of UTC as positive, so CST-8 lies east and prints +08:00,
  // while EST5 prints -05:00.
  const Case cases[] = {
      {"CST-8", "2023-11-15T06:13:20.5+08:00"},
      {"UTC0", "2023-11-14T22:13:20.5Z"},
      {"EST5", "2023-11-14T17:13:20.5-05:00"},
  };
  DiskHistory history;
  host::DiskStats sda{.Major = 8, .Device = "sda", .ReadRequests = 3, .MsecWeightedTotal = 9};
  // Half a second past a whole second: the fraction prints as .5, without trailing zeros.
  sda.TS = base::TimePoint(std::chrono::milliseconds(1700000000500));
  history.UpdateDiskStats({sda});
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // The same history is converted in each zone, so the zone must be applied during conversion
    // and not when the sample is stored. With a single sample the second array element, the
    // previous one, is null.
    const auto json = DiskStatsJson(history.GetDiskStats());
    EXPECT_EQ(json.dump(),
              std::string(R"({"sda":[{"Major":8,"Minor":0,"Device":"sda","ReadRequests":3,"ReadMerged":0,)"
                          R"("ReadSectors":0,"MsecRead":0,"WriteRequests":0,"WriteMerged":0,"WriteSectors":0,)"
                          R"("MsecWrite":0,"IosInProgress":0,"MsecTotal":0,"MsecWeightedTotal":9,"TS":")") +
                  c.ts + "\"},null]}");
  }
  // A TZ that was unset is removed again rather than set to an empty string, which the C library
  // treats differently.
  if (saved) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(DiskStatsJson({}).dump(), "{}");
}

}  // namespace
}  // namespace agent::collectors
