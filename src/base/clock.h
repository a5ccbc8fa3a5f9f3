// Wall-clock time as a value that callers can replace.
//
// Logic that depends on the date or the time of day (file names, ages,
// retention) takes a `Clock` instead of reading the system clock itself, so
// tests can stand at any instant, such as one second before midnight.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>

namespace agent::base {

using TimePoint = std::chrono::system_clock::time_point;

// Returns the current wall-clock time; must be safe to call from any thread.
using Clock = std::function<TimePoint()>;

// The real wall clock.
Clock SystemClock();

// The current time in Unix seconds.
int64_t UnixSeconds();
// `t` in whole Unix seconds, rounded down.
int64_t UnixSecondsOf(TimePoint t);

// Broken-down local time of `t` (seconds resolution).
std::tm LocalTime(TimePoint t);

}  // namespace agent::base
