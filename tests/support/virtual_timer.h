// A Timer that runs in virtual time: sleeping moves the clock forward at once.
#pragma once

#include <mutex>

#include "base/ticker.h"

namespace agent::testing {

class VirtualTimer final : public base::Timer {
 public:
  base::SteadyTime Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepUntil(std::stop_token stop, base::SteadyTime until) override {
    if (stop.stop_requested()) return false;
    std::lock_guard lock(mu_);
    if (until > now_) now_ = until;
    return true;
  }
  // Time passing while the caller works.
  void Advance(base::SteadyDuration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // Virtual time elapsed since construction.
  base::SteadyDuration Elapsed() {
    std::lock_guard lock(mu_);
    return now_ - base::SteadyTime{};
  }

 private:
  std::mutex mu_;
  base::SteadyTime now_{};
};

}  // namespace agent::testing
