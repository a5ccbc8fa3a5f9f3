// Periodic timing for long-running tasks.
//
// A Ticker falls due at start + k * period. It keeps at most one pending tick:
// ticks that fall due while the task is busy are merged into one, which the
// next Wait returns at once; the tick after that comes at the next multiple
// of the period. A wait that wakes a period or more late is that merged tick
// itself. Waits end early when the task is asked to stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace agent::base {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

// The monotonic clock and sleeping, replaceable so that tests of schedules
// run in virtual time.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual SteadyTime Now() = 0;
  // Sleeps until `until`; false when `stop` was requested first.
  virtual bool SleepUntil(std::stop_token stop, SteadyTime until) = 0;

  bool SleepFor(std::stop_token stop, SteadyDuration d) { return SleepUntil(stop, Now() + d); }
};

// A number of seconds from the configuration as a duration, saturated at about
// a century so that adding it to any clock reading cannot overflow. Zero and
// negative counts stay as they are.
SteadyDuration ConfiguredSeconds(int64_t seconds);

// The real monotonic clock.
Timer& RealTimer();

// Sleeps for `d` on the real clock; false when `stop` was requested first.
bool SleepFor(std::stop_token stop, SteadyDuration d);

class Ticker {
 public:
  explicit Ticker(SteadyDuration period, Timer& timer = RealTimer());

  // Waits for the next tick; false when `stop` was requested first.
  bool Wait(std::stop_token stop);

 private:
  Timer& timer_;
  SteadyDuration period_;
  SteadyTime next_;
};

}  // namespace agent::base
