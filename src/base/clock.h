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
#include <string>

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

// `local` (the local time of `t`) as "2006-01-02<separator>15:04:05", then
// the fraction of the second of `t` with its trailing zeros cut (none when
// it is 0): ".5", ".123456789".
std::string LocalDateTimeText(TimePoint t, const std::tm& local, char separator);

}  // namespace agent::base
