#include "collectors/history.h"

#include <exception>

#include "log/log.h"

namespace agent::collectors {

std::jthread InitDataHistory(CpuHistory& cpu, base::Timer& timer) {
  return std::jthread([&cpu, &timer](std::stop_token stop) {
    do {
      try {
        // The reader has logged a failure; the collector goes on with the
        // snapshots it has.
        (void)cpu.UpdateCpuStat();
      } catch (const std::exception& e) {
        log::ERROR("[cron][InitDataHistory] sample failed:", e.what());
      }
    } while (timer.SleepFor(stop, kHistoryPeriod));
  });
}

}  // namespace agent::collectors
