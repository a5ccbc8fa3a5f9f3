#include "metrics/statistics.h"

namespace agent::metrics {

void RaiseMax(std::atomic<int64_t>& max, int64_t value) {
  int64_t seen = max.load();
  // On failure `seen` is reloaded; stop as soon as someone else stored more.
  while (value > seen && !max.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace agent::metrics
