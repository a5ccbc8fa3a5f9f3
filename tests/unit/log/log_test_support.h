// Shared by the logging tests: a clock the test moves by hand, local times
// built from their fields, and waiting for the asynchronous writer.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace agent::log::testing {

class FakeClock {
 public:
  explicit FakeClock(base::TimePoint now) : now_(now) {}
  void Set(base::TimePoint now) { now_.store(now); }
  base::Clock AsClock() {
    return [this] { return now_.load(); };
  }

 private:
  std::atomic<base::TimePoint> now_;
};

// The instant that reads as the given local date and time.
inline base::TimePoint LocalTimePoint(int year, int month, int day, int hour, int minute, int second, int micros = 0) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&fields)) + std::chrono::microseconds(micros);
}

// Polls `done` until it holds or five seconds have passed.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Names of the regular files in `dir`, sorted.
inline std::vector<std::string> FileNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace agent::log::testing
