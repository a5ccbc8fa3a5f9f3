#include "base/rand.h"

#include <chrono>
#include <mutex>
#include <random>

namespace agent::base {

int64_t RandInt(int64_t n) {
  if (n < 1) return 0;
  // One generator seeded once from the clock, so that calls within the same
  // clock tick still get independent values.
  static std::mutex mu;
  static std::mt19937_64 gen(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

}  // namespace agent::base
