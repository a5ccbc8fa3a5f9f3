/*
 * Defines the shared counters, constant-initialised so that they hold 0 before any dynamic
 * initialiser runs, and the lock-free update for the maxima.
 */
#include "metrics/counters.h"

namespace agent::metrics {

std::atomic<int64_t> TransferSuccessNum{0};
std::atomic<int64_t> TransferCurrentLatency{0};
std::atomic<int64_t> TransferMaxLatency{0};

std::atomic<int64_t> ThirdPartSuccessNum{0};
std::atomic<int64_t> ThirdPartCurrentLatency{0};
std::atomic<int64_t> ThirdPartMaxLatency{0};
std::atomic<int64_t> ThirdPartInvalidPoints{0};

std::atomic<int64_t> ThirdPartGraySuccessNum{0};
std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
std::atomic<int64_t> ThirdPartGrayMaxLatency{0};
std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};

std::atomic<int64_t> TransferCreateGrpcConnections{0};
std::atomic<int64_t> HbsCreateGrpcConnections{0};

std::atomic<int64_t> BuiltInProcesNum{0};
std::atomic<int64_t> BuiltInCurrentLatency{0};
std::atomic<int64_t> BuiltInMaxLatency{0};
std::atomic<int64_t> LastUploadTime{0};

std::atomic<int64_t> TransferRetryNum{0};
std::atomic<int64_t> TransferGrayRetryNum{0};

std::atomic<int64_t> UnmarshalFailedNum{0};

// With max at 40 and value 70, a rival storing 55 first makes the exchange fail and the next round
// stores 70; a rival storing 90 ends the loop and 90 stays. An equal value writes nothing.
void RaiseMax(std::atomic<int64_t>& max, int64_t value) {
  int64_t seen = max.load();
  // On failure `seen` is reloaded; stop as soon as someone else stored more.
  while (value > seen && !max.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace agent::metrics
