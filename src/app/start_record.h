// The start-time record: one line "agent start time: <time>" appended to
// "fatal.log" in the log directory at every start, so that restarts can be
// told apart from the log files alone.
#pragma once

#include <chrono>
#include <string>

namespace agent::app {

// Local time as "2024-05-07 09:03:41.52017 +0800 CST m=+0.012345678":
// nanoseconds with trailing zeros dropped, zone offset and name, then the
// process's monotonic clock reading (seconds since `process_start`).
std::string StartTimeText(std::chrono::system_clock::time_point now,
                          std::chrono::steady_clock::duration since_process_start);

// Appends the record to <logdir>/fatal.log (created with mode 0660). Failures
// are logged and never stop the agent.
void WriteStartRecord(const std::string& logdir);

}  // namespace agent::app
