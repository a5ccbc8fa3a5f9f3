// A Timer whose sleeps end only when the test lets them: the task under test
// runs one pass, then waits in SleepUntil until Release(). Virtual time moves
// to the end of each sleep as it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/ticker.h"

namespace agent::testing {

class StepTimer final : public base::Timer {
 public:
  base::SteadyTime Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool SleepUntil(std::stop_token stop, base::SteadyTime until) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(until - now_);
    const std::size_t mine = sleeps_.size();
    cv_.notify_all();
    if (!cv_.wait(lock, stop, [&] { return released_ >= mine; })) return false;
    if (until > now_) now_ = until;
    return true;
  }

  // Waits until the task has entered its `n`-th sleep; false after `timeout`.
  bool WaitForSleeps(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sleeps_.size() >= n; });
  }

  // Ends the sleep the task is in (or the next one it enters).
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }

  // The length of every sleep asked for so far.
  std::vector<base::SteadyDuration> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  base::SteadyTime now_{};                    // guarded by mu_
  std::vector<base::SteadyDuration> sleeps_;  // guarded by mu_
  std::size_t released_ = 0;                  // guarded by mu_
};

}  // namespace agent::testing
