// A wake-up call for a task that otherwise sleeps long.
//
// Notify counts one event and ends the sleeps under way. A sleeper passes the
// count it last acted on, so an event that came before its sleep began ends
// that sleep at once: no event is missed between a check and the sleep.
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/ticker.h"

namespace agent::base {

class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Events so far.
  uint64_t count() const;
  // Counts an event and wakes every sleeper.
  void Notify();

  // Sleeps on `timer` until `until`, until an event after the first `seen`
  // ones, or until `stop` is requested; false in the last case.
  bool SleepUntil(Timer& timer, std::stop_token stop, SteadyTime until, uint64_t seen);

 private:
  mutable std::mutex mu_;
  uint64_t count_ = 0;                       // guarded by mu_
  std::vector<std::stop_source*> sleepers_;  // guarded by mu_; each ends one sleep
};

}  // namespace agent::base
