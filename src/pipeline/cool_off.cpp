#include "pipeline/cool_off.h"

namespace agent::pipeline {

namespace {

// The next, longer cool-off after `current` seconds.
int64_t NextSleep(int64_t current) {
  for (int64_t step : {30, 60, 120}) {
    if (current < step) return step;
  }
  return 300;
}

}  // namespace

bool CoolOff::IsOpen(int64_t now) const {
  const int64_t start = start_sleep_time_.load();
  const int64_t sleep = sleep_time_.load();
  return start > 0 && sleep > 0 && now - start < sleep;
}

void CoolOff::Evaluate(int64_t start) {
  const int64_t failed = failed_count_.load();
  // Only a window with failures decides anything, and only once the current
  // cool-off (if any) has run out.
  if (failed > 0 && sleep_time_.load() < start - start_sleep_time_.load()) {
    if (success_count_.load() == 0) {
      start_sleep_time_.store(start);
      sleep_time_.store(NextSleep(sleep_time_.load()));
    } else {
      start_sleep_time_.store(0);
      sleep_time_.store(0);
    }
  }
  success_count_.store(0);
  failed_count_.store(0);
}

}  // namespace agent::pipeline
