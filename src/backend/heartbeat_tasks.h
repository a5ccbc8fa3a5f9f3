// The agent's own heartbeat tasks.
//
// Alive signal: one period after start and then once per period, a numbered
// alive signal (count 1, 2, ...) goes to the heartbeat service; a failed
// signal is not re-sent, the next one carries the next number. After a year
// of one-minute periods the count starts again at 1.
//
// Version report: tried once a second until it succeeds, then sent twice
// more, each after a pause of ten minutes; the task ends after the third
// success. Failures never reset the number of successes.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <thread>

#include "backend/hbs_client.h"
#include "base/ticker.h"

namespace agent::backend {

inline constexpr int64_t kAliveCountLimit = 518400;

struct AliveOptions {
  int64_t alive_interval = 0;  // seconds; 0 or less means 60
  int64_t count_limit = kAliveCountLimit;
};

struct VersionReportOptions {
  base::SteadyDuration retry = std::chrono::seconds(1);
  base::SteadyDuration pause = std::chrono::seconds(600);
  int successes_needed = 3;
};

// Task bodies; they return when `stop` is requested (the version report also
// after its last success).
void UpdateHeartbeatAlive(std::stop_token stop, HbsClient& hbs, AliveOptions options,
                          base::Timer& timer = base::RealTimer());
void ReportVersionTask(std::stop_token stop, HbsClient& hbs, VersionReportOptions options = {},
                       base::Timer& timer = base::RealTimer());

}  // namespace agent::backend
