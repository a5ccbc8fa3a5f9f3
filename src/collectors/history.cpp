/*
 * Describes the sampling tasks and the kernel-log watch, and runs them on threads. A Sampler pairs
 * a sampling call with a function for its pause, so a changed interval takes effect after the next
 * sample. The tasks capture the Histories object by pointer, so it must outlive the threads that
 * run them.
 */
#include "collectors/history.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/thread_name.h"
#include "collectors/diskio.h"
#include "collectors/network.h"
#include "collectors/process_samplers.h"
#include "config/config.h"
#include "log/log.h"

namespace agent::collectors {
namespace {

constexpr int64_t kDefaultNetInterval = 60;

// interval.net, set to the default in the configuration when not positive.
base::SteadyDuration NetInterval() {
  int64_t interval = config::Current()->Interval.Net;
  if (interval <= 0) {
    config::Update([](config::GlobalConfig& c) {
      // Tested again inside the update, since another thread may have set a positive interval
      // after the first read.
      if (c.Interval.Net <= 0) c.Interval.Net = kDefaultNetInterval;
    });
    interval = kDefaultNetInterval;
  }
  return base::ConfiguredSeconds(interval);
}

base::SteadyDuration EverySecond() { return kHistoryPeriod; }

constexpr int64_t kDefaultAgentSampleInterval = 10;
constexpr int64_t kDefaultTransferInterval = 60;

base::SteadyDuration AgentSampleInterval() {
  const int64_t interval = config::Current()->Interval.Agent;
  return base::ConfiguredSeconds(interval > 0 ? interval : kDefaultAgentSampleInterval);
}

// Half the transfer interval, at least a second: an interval of 1 would
// otherwise sample without a pause.
base::SteadyDuration MonitoredSampleInterval() {
  const int64_t interval = config::Current()->Transfer.Interval;
  // An interval of 60 gives 30 seconds, 5 gives 2, and 1 gives 0, which is raised to 1.
  return base::ConfiguredSeconds(std::max<int64_t>(1, (interval > 0 ? interval : kDefaultTransferInterval) / 2));
}

constexpr bool kNeverBlocks = true;

// Samplers of one thread that fall due this close together take their
// samples in one wake-up.
constexpr auto kSharedWakeUp = std::chrono::milliseconds(20);

}  // namespace

Histories::Histories(std::string root, base::Clock sample_clock)
    : host_root(std::move(root)), clock(std::move(sample_clock)), cpu(host_root) {}

std::vector<Sampler> Histories::Samplers() {
  return {
      {[this](std::stop_token) { (void)cpu.UpdateCpuStat(); }, EverySecond, "s.cpu", kNeverBlocks},
      {[this](std::stop_token) { (void)UpdateDiskStats(host_root, release, disk, clock); }, EverySecond, "s.disk",
       kNeverBlocks},
      {[this](std::stop_token) { (void)UpdateIfStats(host_root, net, clock); }, NetInterval, "s.net", kNeverBlocks},
      {[this](std::stop_token stop) {
         UpdateProcessStat(process_cpu, base::RealTimer(), std::move(stop), GetUpdaterPid, host_root);
       },
       AgentSampleInterval, "s.agent-procs"},
      {[this](std::stop_token stop) {
         UpdateCommonProcessStat(process_cpu, monitored, base::RealTimer(), std::move(stop), host_root);
       },
       MonitoredSampleInterval, "s.monitored"},
  };
}

std::vector<Watch> Histories::Watches() {
  auto files = KernelLogFilesOf(*config::Current());
  return {
      [this, files = std::move(files)](std::stop_token stop) {
        base::NameThisThread("klog-watch");
        // Constructed inside the body, so a restart after an exception begins with a new watch,
        // while the rules and the alarm remain those of Histories.
        KernelLogWatch(files.messages, files.record, klog_rules, kernel_log_alarm).Run(stop);
      },
  };
}

std::jthread StartSampler(Sampler sampler, base::Timer& timer) {
  // Copied out before the sampler is moved into the vector.
  std::string name = sampler.name;
  std::vector<Sampler> one;
  one.push_back(std::move(sampler));
  return StartSamplers(std::move(one), std::move(name), timer);
}

// `samplers` must not be empty, because the sleep runs to the smallest of their due times. The
// thread refers to `timer`, which therefore has to outlive it.
std::jthread StartSamplers(std::vector<Sampler> samplers, std::string name, base::Timer& timer) {
  return base::StartNamedThread(std::move(name), [samplers = std::move(samplers), &timer](std::stop_token stop) {
    std::vector<base::SteadyTime> next(samplers.size(), timer.Now());
    do {
      const base::SteadyTime now = timer.Now();
      for (std::size_t i = 0; i < samplers.size(); ++i) {
        // `now` is fixed for the whole round: a sampler due 15 ms after it is taken along, one due
        // 25 ms after it waits.
        if (next[i] > now + kSharedWakeUp) continue;
        // Caught per sampler, so a failed sample neither ends the shared thread nor holds back the
        // others.
        try {
          samplers[i].sample(stop);
        } catch (const std::exception& e) {
          log::ERROR("[cron][InitDataHistory] sample failed:", e.what());
        }
        // Counted from the end of the sample, also after a failed one: a sample of 300 ms with a
        // pause of 1 second starts every 1.3 seconds, and late samples don't pile up.
        next[i] = timer.Now() + samplers[i].pause();
      }
    } while (timer.SleepUntil(stop, *std::ranges::min_element(next)));
  });
}

std::jthread StartWatch(Watch watch, base::Timer& timer) {
  return std::jthread([watch = std::move(watch), &timer](std::stop_token stop) {
    do {
      try {
        watch(stop);
        // Leaves the thread function, so the sleep and the next attempt are reached only after an
        // exception.
        return;
      } catch (const std::exception& e) {
        log::ERROR("[cron][InitDataHistory] watch failed, starting it again:", e.what());
      }
    } while (timer.SleepFor(stop, kHistoryPeriod));
  });
}

}  // namespace agent::collectors
