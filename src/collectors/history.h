// The history sampler: the task that keeps the sample histories fresh for
// the collectors that report differences between samples.
#pragma once

#include <chrono>
#include <thread>

#include "base/ticker.h"
#include "collectors/cpu.h"

namespace agent::collectors {

inline constexpr std::chrono::seconds kHistoryPeriod{1};

// Starts the sampler: a CPU snapshot at once, then one after each pause of
// kHistoryPeriod on `timer`. A failed read is logged by the reader and the
// history kept as it was. Runs until the returned thread is asked to stop
// (its destructor does so).
[[nodiscard]] std::jthread InitDataHistory(CpuHistory& cpu, base::Timer& timer = base::RealTimer());

}  // namespace agent::collectors
