/*
 * Tests a sleep that ends at a deadline, at an event or at a stop request. The sleeper passes the
 * event count it last saw, so an event that comes after its check but before its sleep is not
 * lost. Time stands still until a test advances the manual timer.
 */
#include "base/wakeup.h"

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "support/manual_timer.h"

namespace agent::base {
namespace {

using namespace std::chrono_literals;

TEST(Wakeup, ASleepEndsAtItsDeadlineAtAnEventOrAtAStopRequest) {
  enum class End { kDeadline, kEvent, kEarlierEvent, kStop };
  for (End end : {End::kDeadline, End::kEvent, End::kEarlierEvent, End::kStop}) {
    testing::ManualTimer timer;
    Wakeup wakeup;
    std::stop_source stop;
    // Has to be read before the early Notify: that event moves the count past seen, which is what
    // ends the sleep at once.
    const uint64_t seen = wakeup.count();
    if (end == End::kEarlierEvent) wakeup.Notify();  // between the check and the sleep
    auto slept = std::async(std::launch::async, [&] {
      const bool kept = wakeup.SleepUntil(timer, stop.get_token(), timer.Now() + 60s, seen);
      return std::pair(kept, timer.Now());
    });
    // After an earlier event the sleep may return without ever being seen by the timer, so there
    // is no sleeper to wait for.
    if (end != End::kEarlierEvent) {
      ASSERT_TRUE(timer.WaitForSleepers(1));
    }
    switch (end) {
      case End::kDeadline: timer.Advance(60s); break;
      case End::kEvent: wakeup.Notify(); break;
      case End::kEarlierEvent: break;
      case End::kStop: stop.request_stop(); break;
    }
    const auto [kept, at] = slept.get();
    EXPECT_EQ(kept, end != End::kStop) << static_cast<int>(end);
    EXPECT_EQ(at - SteadyTime{}, end == End::kDeadline ? 60s : 0s) << static_cast<int>(end);
  }
}

TEST(Wakeup, AnEventWakesEverySleeperAndIsCounted) {
  testing::ManualTimer timer;
  Wakeup wakeup;
  // 0 is the count before the first event, and the empty token can never be stopped.
  std::jthread first([&] { EXPECT_TRUE(wakeup.SleepUntil(timer, {}, timer.Now() + 60s, 0)); });
  std::jthread second([&] { EXPECT_TRUE(wakeup.SleepUntil(timer, {}, timer.Now() + 90s, 0)); });
  ASSERT_TRUE(timer.WaitForSleepers(2));
  wakeup.Notify();
  first.join();
  second.join();
  EXPECT_EQ(timer.Now() - SteadyTime{}, 0s);
  EXPECT_EQ(wakeup.count(), 1u);
}

}  // namespace
}  // namespace agent::base
