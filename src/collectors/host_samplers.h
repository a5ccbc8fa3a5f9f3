// The sampler tasks of the disk and interface histories.
//
// Each samples at once and then sleeps: the disk sampler one second, the
// interface sampler interval.net seconds, re-read from the configuration on
// every pass (a value of 0 or less is set to 60 in the configuration). A
// failed read is logged by the sampling step and the history kept. The
// tasks run until the returned thread is asked to stop.
#pragma once

#include <string>
#include <thread>

#include "base/clock.h"
#include "base/ticker.h"
#include "collectors/disk_history.h"
#include "collectors/net_history.h"
#include "host/kernel_release.h"

namespace agent::collectors {

// Samples <root>/proc/diskstats with the layout of `release`, which start-up
// may fill in while the task already runs.
[[nodiscard]] std::jthread StartDiskStatsSampler(std::string root, const host::KernelRelease& release,
                                                 DiskHistory& history, base::Timer& timer = base::RealTimer(),
                                                 base::Clock clock = base::SystemClock());

// Samples <root>/proc/net/dev and the link speeds under <root>/sys.
[[nodiscard]] std::jthread StartIfStatsSampler(std::string root, NetHistory& history,
                                               base::Timer& timer = base::RealTimer(),
                                               base::Clock clock = base::SystemClock());

}  // namespace agent::collectors
