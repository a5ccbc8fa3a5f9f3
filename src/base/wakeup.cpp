#include "base/wakeup.h"

#include <algorithm>

namespace agent::base {

uint64_t Wakeup::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void Wakeup::Notify() {
  std::lock_guard lock(mu_);
  ++count_;
  for (auto* sleeper : sleepers_) sleeper->request_stop();
}

bool Wakeup::SleepUntil(Timer& timer, std::stop_token stop, SteadyTime until, uint64_t seen) {
  // The timer ends a sleep on a stop request; this sleep's own stop source
  // carries both the caller's stop and the events.
  std::stop_source woken;
  std::stop_callback forward(stop, [&woken] { woken.request_stop(); });
  {
    std::lock_guard lock(mu_);
    if (count_ != seen) return !stop.stop_requested();
    sleepers_.push_back(&woken);
  }
  timer.SleepUntil(woken.get_token(), until);
  {
    std::lock_guard lock(mu_);
    std::erase(sleepers_, &woken);
  }
  return !stop.stop_requested();
}

}  // namespace agent::base
