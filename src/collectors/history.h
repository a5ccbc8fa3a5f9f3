// The sample histories and the sampler tasks that keep them fresh, for the
// collectors that report differences between samples, and the other state
// that tasks keep for collectors (the kernel-log rules and matches).
//
// A new history: a member of Histories (built from the host root) and one
// entry in Histories::Samplers() with its sampling call and the pause after
// it; the runtime starts one task per entry before the collection tasks. A
// task that follows a source instead of sampling it is an entry of
// Histories::Watches(), started at the same moment.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/ticker.h"
#include "collectors/cpu.h"
#include "collectors/disk_history.h"
#include "collectors/kernel_log_rules.h"
#include "collectors/kernel_log_watch.h"
#include "collectors/monitor_lists.h"
#include "collectors/net_history.h"
#include "collectors/process_cpu.h"
#include "host/kernel_release.h"

namespace agent::collectors {

inline constexpr std::chrono::seconds kHistoryPeriod{1};

struct Sampler {
  // Takes one sample. A failed read keeps the history as it was (the
  // sampling step logs it); an exception is logged by the task. A sample
  // that waits itself ends early when the stop token is asked to stop.
  std::function<void(std::stop_token)> sample;
  // The pause before the next sample, asked after each one.
  std::function<base::SteadyDuration()> pause;
  // Its thread's name when it has a thread of its own.
  std::string name = "sampler";
  // The sample only reads a few small files: it cannot hang, so the sampler
  // shares a thread with the others that never block.
  bool never_blocks = false;
};

// A task body that runs until it is asked to stop.
using Watch = std::function<void(std::stop_token)>;

struct Histories {
  // The histories of the host under `host_root`; `clock` stamps the disk and
  // interface samples.
  explicit Histories(std::string host_root, base::Clock clock = base::SystemClock());
  Histories(const Histories&) = delete;
  Histories& operator=(const Histories&) = delete;

  const std::string host_root;
  const base::Clock clock;
  // Set by the CPU-confinement start-up step; until then no disk line is
  // accepted.
  host::KernelRelease release;
  CpuHistory cpu;
  DiskHistory disk;
  NetHistory net;
  // The kernel-log keyword rules, filled by the runtime's rules task, and
  // the matches the watch counts for the KernelLog collector.
  KlogRules klog_rules;
  KernelLogAlarm kernel_log_alarm;
  // The monitored processes and ports, replaced whole by the monitor-items
  // task.
  MonitorLists monitored;
  // CPU percent per pid, measured by the two process samplers.
  ProcessCpuHistory process_cpu;

  // The CPU and disk samplers take a sample each second; the interface
  // sampler every interval.net seconds, re-read after each sample (0 or
  // less is set to 60 in the configuration). The process samplers measure
  // the agent and its updater every interval.agent seconds (10 for 0 or
  // less), and the monitored processes every transfer.interval / 2 seconds
  // (the interval counting as 60 for 0 or less); both re-read their period
  // after each sample.
  std::vector<Sampler> Samplers();

  // The kernel-log watch on collector.klog_file with its record in
  // log.logdir, both read here, once. It waits for the first rules.
  std::vector<Watch> Watches();
};

// Starts a sampler: a sample at once, then one after each pause on `timer`.
// Runs until the returned thread is asked to stop (its destructor does so).
[[nodiscard]] std::jthread StartSampler(Sampler sampler, base::Timer& timer = base::RealTimer());

// Starts `samplers` on one thread named `name`, each as StartSampler would;
// samplers that fall due within a few milliseconds of each other take their
// samples in one wake-up, in the order given.
[[nodiscard]] std::jthread StartSamplers(std::vector<Sampler> samplers, std::string name,
                                         base::Timer& timer = base::RealTimer());

// Starts a watch. A watch that throws is logged and started again after a
// pause of kHistoryPeriod on `timer`; one that returns has ended. Runs until
// the returned thread is asked to stop (its destructor does so).
[[nodiscard]] std::jthread StartWatch(Watch watch, base::Timer& timer = base::RealTimer());

}  // namespace agent::collectors
