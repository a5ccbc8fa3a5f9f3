#include "base/ticker.h"

#include <condition_variable>
#include <mutex>

namespace agent::base {
namespace {

class SteadyTimer final : public Timer {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(std::stop_token stop, SteadyTime until) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, until, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

SteadyDuration ConfiguredSeconds(int64_t seconds) {
  constexpr int64_t kLongest = int64_t{100} * 366 * 24 * 3600;
  return std::chrono::seconds(seconds < kLongest ? seconds : kLongest);
}

Timer& RealTimer() {
  static SteadyTimer timer;
  return timer;
}

bool SleepFor(std::stop_token stop, SteadyDuration d) { return RealTimer().SleepFor(stop, d); }

Ticker::Ticker(SteadyDuration period, Timer& timer)
    : timer_(timer),
      period_(period > SteadyDuration::zero() ? period : SteadyDuration(1)),
      next_(timer.Now() + period_) {}

bool Ticker::Wait(std::stop_token stop) {
  const auto now = timer_.Now();
  if (now >= next_) {
    // A tick fell due while the caller was busy: hand it over now and drop
    // the others that fell due meanwhile.
    next_ += ((now - next_) / period_ + 1) * period_;
    return !stop.stop_requested();
  }
  if (!timer_.SleepUntil(stop, next_)) return false;
  next_ += period_;
  // Woken a period or more late (a starved machine, a suspended guest): this
  // wake-up is the merged tick, and the ticks missed meanwhile are dropped
  // rather than handed over back to back.
  if (const auto woke = timer_.Now(); woke >= next_) next_ += ((woke - next_) / period_ + 1) * period_;
  return true;
}

}  // namespace agent::base
