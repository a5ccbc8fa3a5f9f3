// A wall clock that stands still until the test moves it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace agent::testing {

class SettableClock {
 public:
  explicit SettableClock(int64_t unix_seconds) : now_(unix_seconds) {}

  void Set(int64_t unix_seconds) { now_.store(unix_seconds); }
  void Advance(int64_t seconds) { now_.fetch_add(seconds); }

  // A Clock reading this one; valid while this object lives.
  base::Clock clock() {
    return [this] { return base::TimePoint(std::chrono::seconds(now_.load())); };
  }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace agent::testing
