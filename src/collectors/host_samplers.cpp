/*
 * Runs two background loops that each sample into a history the caller owns, then sleep on the
 * given timer until the next pass or a stop request.
 */
#include "collectors/host_samplers.h"

#include <chrono>
#include <exception>

#include "collectors/diskio.h"
#include "collectors/network.h"
#include "config/config.h"
#include "log/log.h"

namespace agent::collectors {
namespace {

constexpr std::chrono::seconds kDiskPeriod{1};
constexpr int64_t kDefaultNetInterval = 60;

// interval.net, set to the default in the configuration when not positive.
std::chrono::seconds NetInterval() {
  int64_t interval = config::Current()->Interval.Net;
  if (interval <= 0) {
    // Tested again inside the update, since another writer may have set a positive value after the
    // read above. That value is kept, though this call still returns 60.
    config::Update([](config::GlobalConfig& c) {
      if (c.Interval.Net <= 0) c.Interval.Net = kDefaultNetInterval;
    });
    interval = kDefaultNetInterval;
  }
  return std::chrono::seconds(interval);
}

}  // namespace

std::jthread StartDiskStatsSampler(std::string root, const host::KernelRelease& release, DiskHistory& history,
                                   base::Timer& timer, base::Clock clock) {
  // The release, history and timer are held by reference and must outlive the thread. Destroying a
  // jthread requests stop and joins, so it has to go before them.
  return std::jthread(
      [root = std::move(root), &release, &history, &timer, clock = std::move(clock)](std::stop_token stop) {
        do {
          // An exception leaving a thread function would end the process, so a failed pass is
          // caught here and the loop goes on.
          try {
            (void)UpdateDiskStats(root, release, history, clock);
          } catch (const std::exception& e) {
            log::ERROR("[cron][InitDataHistory] disk sample failed:", e.what());
          }
        } while (timer.SleepFor(stop, kDiskPeriod));
      });
}

std::jthread StartIfStatsSampler(std::string root, NetHistory& history, base::Timer& timer, base::Clock clock) {
  return std::jthread([root = std::move(root), &history, &timer, clock = std::move(clock)](std::stop_token stop) {
    do {
      try {
        (void)UpdateIfStats(root, history, clock);
      } catch (const std::exception& e) {
        log::ERROR("[cron][InitDataHistory] iface sample failed:", e.what());
      }
    } while (timer.SleepFor(stop, NetInterval()));
  });
}

}  // namespace agent::collectors
