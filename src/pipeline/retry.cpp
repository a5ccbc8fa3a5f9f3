#include "pipeline/retry.h"

#include <chrono>

namespace agent::pipeline {

namespace {

// Pause bounds (seconds, exclusive) before the second and the third attempt.
constexpr int64_t kRetryPauseBound[] = {0, 5, 30};

}  // namespace

bool SendWithRetries(const Attempt& attempt, std::atomic<int64_t>& retries, const AttemptFailed& failed,
                     base::Timer& timer, base::Random& random, std::stop_token stop) {
  for (int index = 0; index < 3; ++index) {
    if (index > 0) {
      retries.fetch_add(1);
      if (!timer.SleepFor(stop, std::chrono::seconds(random.Int(kRetryPauseBound[index])))) return false;
    }
    auto sent = attempt(index);
    if (sent) return true;
    failed(index, sent.error());
  }
  return false;
}

}  // namespace agent::pipeline
