// A Timer whose time moves only when the test advances it; sleepers wait
// until then. Lets a test hold a task at its next sleep and release it one
// period at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

#include "base/ticker.h"

namespace agent::testing {

class ManualTimer final : public base::Timer {
 public:
  base::SteadyTime Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool SleepUntil(std::stop_token stop, base::SteadyTime until) override {
    std::unique_lock lock(mu_);
    const auto me = sleepers_.insert(until);
    cv_.notify_all();
    const bool woke = cv_.wait(lock, stop, [&] { return now_ >= until; });
    sleepers_.erase(me);
    cv_.notify_all();
    return woke;
  }

  // Moves time forward and returns once every sleeper it woke has left
  // its sleep.
  void Advance(base::SteadyDuration d) {
    std::unique_lock lock(mu_);
    now_ += d;
    cv_.notify_all();
    cv_.wait(lock, [&] { return sleepers_.empty() || *sleepers_.begin() > now_; });
  }

  // Waits until a caller sleeps with a deadline no later than `latest`;
  // false after `timeout` of real time.
  bool WaitForSleeperBy(base::SteadyTime latest, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return !sleepers_.empty() && *sleepers_.begin() <= latest; });
  }

  // Waits until `n` callers are asleep; false after `timeout` of real time.
  bool WaitForSleepers(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sleepers_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  base::SteadyTime now_{};
  std::multiset<base::SteadyTime> sleepers_;  // deadlines of the current sleepers
};

}  // namespace agent::testing
