// The log retention cleaner: removes old log files from the log directory.
//
// Each run reads the "log" section of the current configuration afresh, so a
// reload takes effect at the next run. Only regular files (not directories)
// whose names begin with "logprefix" are considered; with an empty prefix
// nothing is removed.
//   1. Age: a file modified more than "logretention" seconds before now is
//      removed ("logretention" below 3600 counts as 3600 and is raised to
//      3600 in the configuration).
//   2. Count: K = "logtotalsize" / "logsize" (a "logsize" of 0 or less
//      counts as 50, as in the logger). When more than K files survive the
//      age rule, every file whose number differs from the largest number by
//      more than K is removed. A file's number is its name up to the first
//      ".", less its first 13 characters, read as a decimal (0 when that is
//      no number or the name is shorter).
// The file the logger is writing is never removed, whatever the rules say
// (a negative "logtotalsize" would otherwise remove every file).
// Removals and failures are logged; a failure never stops the run or the
// task.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "base/clock.h"

namespace agent::app {

inline constexpr std::chrono::seconds kCleanLogPeriod{600};

// One run of the cleaner at the instant `now`.
void CleanLogOnce(base::TimePoint now);

// Starts the cleaner task: one run at once, then one every `period`. The task
// ends when the returned thread is asked to stop (its destructor does so and
// waits for the run in progress).
[[nodiscard]] std::jthread StartLogCleaner(base::Clock clock = base::SystemClock(),
                                           std::chrono::milliseconds period = kCleanLogPeriod);

}  // namespace agent::app
