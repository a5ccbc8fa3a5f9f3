// A Random that always draws the same end of the range, so that pauses of
// random length have known lengths in tests.
#pragma once

#include <cstdint>

#include "base/rand.h"

namespace agent::testing {

class FixedRandom final : public base::Random {
 public:
  enum class End { kLowest, kHighest };
  explicit FixedRandom(End end) : end_(end) {}
  int64_t Int(int64_t n) override { return n < 1 || end_ == End::kLowest ? 0 : n - 1; }

 private:
  const End end_;
};

}  // namespace agent::testing
