// The sample histories and the sampler tasks that keep them fresh, for the
// collectors that report differences between samples.
//
// A new history: a member of Histories (built from the host root) and one
// entry in Histories::Samplers() with its period and sampling call; the
// runtime starts one task per entry before the collection tasks.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/ticker.h"
#include "collectors/cpu.h"

namespace agent::collectors {

inline constexpr std::chrono::seconds kHistoryPeriod{1};

struct Sampler {
  std::chrono::seconds period;
  // Takes one sample. A failed read keeps the history as it was (the reader
  // logs it); an exception is logged by the task.
  std::function<void()> sample;
};

struct Histories {
  explicit Histories(const std::string& host_root) : cpu(host_root) {}
  Histories(const Histories&) = delete;
  Histories& operator=(const Histories&) = delete;

  CpuHistory cpu;

  std::vector<Sampler> Samplers();
};

// Starts a sampler: a sample at once, then one after each pause of its
// period on `timer`. Runs until the returned thread is asked to stop (its
// destructor does so).
[[nodiscard]] std::jthread StartSampler(Sampler sampler, base::Timer& timer = base::RealTimer());

}  // namespace agent::collectors
