/*
 * Polls the heartbeat service for monitoring items and passes each successful answer to the sink,
 * waiting one period between polls.
 */
#include "backend/monitor_items_task.h"

#include "config/config.h"
#include "log/log.h"

namespace agent::backend {

void SyncMonitorItemsTask(std::stop_token stop, HbsClient& hbs, int64_t interval_seconds, const MonitorItemsSink& apply,
                          base::Timer& timer) {
  if (interval_seconds <= 0) {
    log::INFO("[cron][SyncMonitorItems] monitor items sync is off");
    return;
  }
  const base::SteadyDuration period = base::ConfiguredSeconds(interval_seconds);
  do {
    auto items = hbs.MinePlugins(config::Current()->Ip);
    if (!items) {
      log::ERRORF("[cron][SyncMonitorItems] get monitor items failed, keeping the current lists: {}", items.error());
      // In a do-while loop, continue jumps to the condition, so a failed call also waits a full
      // period before the next try.
      continue;
    }
    apply(*items);
    log::INFOF("[cron][SyncMonitorItems] monitor items updated, processes: {}, ports: {}",
               items->monitorprocesses_size(), items->monitorports_size());
  } while (timer.SleepFor(stop, period));
}

}  // namespace agent::backend
