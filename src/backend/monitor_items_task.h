// The task that fills the monitored-process and monitored-port lists from
// the heartbeat service.
//
// At start and then once per period it asks the heartbeat service for the
// monitoring items of this host's own "ip" and hands each answer to `apply`,
// which replaces both lists whole. A failed call is logged and keeps the
// current lists. A period of 0 or less turns the task off.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "backend/hbs_client.h"
#include "base/ticker.h"
#include "tellurix3.pb.h"

namespace agent::backend {

using MonitorItemsSink = std::function<void(const tellurix3::MonitorItemsResponse&)>;

// Task body; returns at once when `interval_seconds` <= 0, else when `stop`
// is requested.
void SyncMonitorItemsTask(std::stop_token stop, HbsClient& hbs, int64_t interval_seconds, const MonitorItemsSink& apply,
                          base::Timer& timer = base::RealTimer());

}  // namespace agent::backend
