// The monitored processes and ports, filled from the heartbeat service.
//
// Both lists are replaced together, whole: a reader takes one snapshot and
// keeps it for its pass, so it never sees a half-replaced list, and waits
// for a writer only while the pointer is swapped.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/shared_slot.h"
#include "tellurix3.pb.h"

namespace agent::collectors {

struct MonitorTargets {
  std::vector<tellurix3::MonitorProcess> Processes;
  std::vector<uint32_t> Ports;
};

class MonitorLists {
 public:
  MonitorLists() : targets_(std::make_shared<const MonitorTargets>()) {}
  MonitorLists(const MonitorLists&) = delete;
  MonitorLists& operator=(const MonitorLists&) = delete;

  // The current lists (empty until the first Replace).
  std::shared_ptr<const MonitorTargets> Snapshot() const { return targets_.Load(); }

  void Replace(MonitorTargets next) { targets_.Store(std::make_shared<const MonitorTargets>(std::move(next))); }

  // Both lists of a monitor-items answer, whole.
  void ReplaceFrom(const tellurix3::MonitorItemsResponse& items) {
    Replace({{items.monitorprocesses().begin(), items.monitorprocesses().end()},
             {items.monitorports().begin(), items.monitorports().end()}});
  }

 private:
  base::SharedSlot<const MonitorTargets> targets_;
};

}  // namespace agent::collectors
