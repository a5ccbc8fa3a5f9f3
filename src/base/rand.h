// Jitter for the pipeline's pauses.
#pragma once

#include <cstdint>

namespace agent::base {

// A uniformly random whole number in [0, n); 0 when n < 1. Safe from any
// thread.
int64_t RandInt(int64_t n);

}  // namespace agent::base
