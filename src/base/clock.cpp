/*
 * Reads the wall clock and turns instants into Unix seconds, broken-down local time and printable
 * text, rounding down to the second throughout.
 */
#include "base/clock.h"

#include <fmt/format.h>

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

std::string LocalDateTimeText(TimePoint t, const std::tm& local, char separator) {
  using namespace std::chrono;
  const auto since_epoch = t.time_since_epoch();
  // Measured from the floored second, the remainder stays between 0 and 999999999 even before
  // 1970: 0.25 s before the epoch gives 750000000, which fits the second LocalTime picks.
  const auto nanos = duration_cast<nanoseconds>(since_epoch - floor<seconds>(since_epoch)).count();
  std::string text = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, separator, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // As nanos is not 0, some digit survives the cut: 500000000 leaves "5", and 1000, padded to
    // "000001000", leaves "000001".
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text;
}

}  // namespace agent::base
