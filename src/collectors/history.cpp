#include "collectors/history.h"

#include <exception>
#include <utility>

#include "log/log.h"

namespace agent::collectors {

std::vector<Sampler> Histories::Samplers() {
  return {
      {kHistoryPeriod, [this] { (void)cpu.UpdateCpuStat(); }},
  };
}

std::jthread StartSampler(Sampler sampler, base::Timer& timer) {
  return std::jthread([sampler = std::move(sampler), &timer](std::stop_token stop) {
    do {
      try {
        sampler.sample();
      } catch (const std::exception& e) {
        log::ERROR("[cron][InitDataHistory] sample failed:", e.what());
      }
    } while (timer.SleepFor(stop, sampler.period));
  });
}

}  // namespace agent::collectors
