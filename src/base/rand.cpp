/*
 * Draws uniform numbers from the system's random device through one shared, stateless object.
 */
#include "base/rand.h"

#include <random>

namespace agent::base {

namespace {

class KernelRandom final : public Random {
 public:
  int64_t Int(int64_t n) override {
    if (n < 1) return 0;
    std::random_device device;
    // Both bounds are inclusive, hence n - 1.
    return std::uniform_int_distribution<int64_t>(0, n - 1)(device);
  }
};

}  // namespace

Random& SystemRandom() {
  static KernelRandom random;
  return random;
}

}  // namespace agent::base
