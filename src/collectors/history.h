// The sample histories and the sampler tasks that keep them fresh, for the
// collectors that report differences between samples.
//
// A new history: a member of Histories (built from the host root) and one
// entry in Histories::Samplers() with its sampling call and the pause after
// it; the runtime starts one task per entry before the collection tasks.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/ticker.h"
#include "collectors/cpu.h"
#include "collectors/disk_history.h"
#include "collectors/net_history.h"
#include "host/kernel_release.h"

namespace agent::collectors {

inline constexpr std::chrono::seconds kHistoryPeriod{1};

struct Sampler {
  // Takes one sample. A failed read keeps the history as it was (the
  // sampling step logs it); an exception is logged by the task.
  std::function<void()> sample;
  // The pause before the next sample, asked after each one.
  std::function<std::chrono::seconds()> pause;
};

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

  // The CPU and disk samplers take a sample each second; the interface
  // sampler every interval.net seconds, re-read after each sample (0 or
  // less is set to 60 in the configuration).
  std::vector<Sampler> Samplers();
};

// Starts a sampler: a sample at once, then one after each pause on `timer`.
// Runs until the returned thread is asked to stop (its destructor does so).
[[nodiscard]] std::jthread StartSampler(Sampler sampler, base::Timer& timer = base::RealTimer());

}  // namespace agent::collectors
