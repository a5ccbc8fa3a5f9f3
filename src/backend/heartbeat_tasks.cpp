/*
 * Runs two loops on top of HbsClient: one sends numbered alive signals until stopped, the other
 * repeats the version report until enough have succeeded. Both wait through the given timer and
 * stop token, and a wait that reports a stop ends the loop.
 */
#include "backend/heartbeat_tasks.h"

#include "base/version.h"
#include "config/config.h"
#include "log/log.h"

namespace agent::backend {

void UpdateHeartbeatAlive(std::stop_token stop, HbsClient& hbs, AliveOptions options, base::Timer& timer) {
  const base::SteadyDuration period = base::ConfiguredSeconds(options.alive_interval > 0 ? options.alive_interval : 60);
  const auto period_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
  int64_t count = 0;
  while (true) {
    // Tested before the wait, so with the default limit signal 518400 is still sent and the next
    // one is 1.
    if (count >= options.count_limit) {
      log::INFO("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
      count = 0;
    }
    if (!timer.SleepFor(stop, period)) return;
    ++count;
    auto answer = hbs.MineHeartbeatAlive(count, config::Current()->Ip);
    if (!answer) {
      log::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count {}: {}", count, answer.error());
      continue;
    }
    // The duration printed is the configured period in nanoseconds, not a measured time: 60
    // seconds appear as 60000000000.
    log::INFOF("[cron][UpdateHeartbeatAlive] Count {} alive signal got response, timestamp: {}, duration:{}\n",
               answer->count(), answer->timestamp(), period_ns);
  }
}

void ReportVersionTask(std::stop_token stop, HbsClient& hbs, VersionReportOptions options, base::Timer& timer) {
  base::Ticker ticker(options.retry, timer);
  int successes = 0;
  while (ticker.Wait(stop)) {
    if (!hbs.ReportVersion(config::Current()->Ip, std::string(kVersion))) continue;
    if (!timer.SleepFor(stop, options.pause)) return;
    // Counted after the pause, so with three successes needed the task ends one pause after the
    // third.
    if (++successes >= options.successes_needed) {
      log::INFO("[cron][ReportVersion] Report version success");
      return;
    }
  }
}

}  // namespace agent::backend
