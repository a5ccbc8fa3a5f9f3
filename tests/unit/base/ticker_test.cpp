/*
 * Tests the periodic ticker and the clock arithmetic around it, mostly on virtual time so that
 * long periods pass without waiting. Wait sleeps until the next tick is due and returns true, or
 * false once a stop is requested. Ticks lie on a grid of whole periods counted from the ticker's
 * start; those that fall due while the caller is busy merge into one, and the delay does not shift
 * the grid.
 */
#include "base/ticker.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "support/virtual_timer.h"

namespace agent::base {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, KeepsAtMostOnePendingTick) {
  testing::VirtualTimer timer;
  std::stop_source stop;
  Ticker ticker(10s, timer);

  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_EQ(timer.Elapsed(), 10s);  // the first tick comes one period after start

  timer.Advance(35s);  // busy: the ticks at 20, 30 and 40 fall due meanwhile
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_EQ(timer.Elapsed(), 45s) << "one merged tick is handed over at once";
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_EQ(timer.Elapsed(), 50s) << "the next tick stays on the period grid";
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_EQ(timer.Elapsed(), 60s);
}

// A timer whose sleeps end `late` after their deadline, as on a starved
// machine.
class LateTimer final : public Timer {
 public:
  SteadyTime Now() override { return now_; }
  bool SleepUntil(std::stop_token, SteadyTime until) override {
    // The max keeps a deadline already past from turning the clock back. With a deadline of 10s
    // and late at 25s, the clock ends at 35s.
    now_ = std::max(now_, until) + late;
    return true;
  }
  // Public so that a test can change the lag between two waits.
  SteadyDuration late{};

 private:
  SteadyTime now_{};
};

TEST(Ticker, ALateWakeUpIsTheMergedTickAndTheMissedOnesAreDropped) {
  LateTimer timer;
  std::stop_source stop;
  Ticker ticker(10s, timer);
  timer.late = 25s;
  ASSERT_TRUE(ticker.Wait(stop.get_token()));  // due at 10, woken at 35
  EXPECT_EQ(timer.Now() - SteadyTime{}, 35s);
  timer.late = 0s;
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_EQ(timer.Now() - SteadyTime{}, 40s) << "the ticks of 20 and 30 are not replayed";
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_EQ(timer.Now() - SteadyTime{}, 50s);
}

TEST(ConfiguredSeconds, SaturatesHugeCountsSoClockArithmeticCannotOverflow) {
  struct Case {
    int64_t seconds;
    SteadyDuration want;
  };
  for (const Case& c : {Case{5, 5s}, Case{0, 0s}, Case{-3, -3s}}) {
    EXPECT_EQ(ConfiguredSeconds(c.seconds), c.want) << c.seconds;
  }
  // A signed 64-bit count of nanoseconds ends near 9.22e9 seconds, so 9.3e9 lies just past it.
  for (int64_t huge : {int64_t{9'300'000'000}, std::numeric_limits<int64_t>::max()}) {
    const SteadyDuration d = ConfiguredSeconds(huge);
    EXPECT_GT(d, std::chrono::hours(24 * 365 * 50)) << huge;
    // The wall clock is already decades past its epoch, so adding a duration near the type's
    // maximum would overflow; the saturated value has to leave room for that.
    const auto now = std::chrono::system_clock::now();
    EXPECT_GT(now + d, now) << huge;
    testing::VirtualTimer timer;
    std::stop_source stop;
    Ticker ticker(d, timer);
    ASSERT_TRUE(ticker.Wait(stop.get_token()));
    EXPECT_EQ(timer.Elapsed(), d);
  }
}

TEST(Ticker, WaitsEndWhenStopIsRequested) {
  std::stop_source stop;
  Ticker ticker(1h);
  // Both waits below would last an hour. The stop ends the first, and SleepFor then starts with
  // the stop already requested.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(ticker.Wait(stop.get_token()));
  EXPECT_FALSE(SleepFor(stop.get_token(), 1h));
}

}  // namespace
}  // namespace agent::base
