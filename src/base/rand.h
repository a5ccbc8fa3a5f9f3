// Random whole numbers for the jitter of pauses and for spreading calls over
// servers. The parts that draw them take a Random, so that tests can choose
// the numbers.
#pragma once

#include <cstdint>

namespace agent::base {

class Random {
 public:
  virtual ~Random() = default;
  // A uniformly random whole number in [0, n); 0 when n < 1. Safe from any
  // thread.
  virtual int64_t Int(int64_t n) = 0;
};

// The kernel's random source, drawn afresh at each call; it keeps no state
// of its own, so one object serves the whole process.
Random& SystemRandom();

}  // namespace agent::base
