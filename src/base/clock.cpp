#include "base/clock.h"

namespace agent::base {

Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

int64_t UnixSeconds() { return UnixSecondsOf(std::chrono::system_clock::now()); }

int64_t UnixSecondsOf(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

std::tm LocalTime(TimePoint t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

}  // namespace agent::base
