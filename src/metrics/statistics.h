// The agent's runtime statistics: counters of the backend clients, the
// pipeline and the collection tasks.
//
// One object, owned by the runtime and handed by reference to every part
// that counts; the statistics report and the HTTP view read it. Each counter
// is a 64-bit atomic starting at 0 and never reset, read with plain atomic
// loads. "Current" latencies are overwritten by each successful call; "Max"
// latencies only ever rise, through RaiseMax, so concurrent calls never lower
// them or lose an update.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::metrics {

struct Statistics {
  // Update to the main transfer.
  std::atomic<int64_t> TransferSuccessNum{0};      // values accepted
  std::atomic<int64_t> TransferCurrentLatency{0};  // Latency of the last answer
  std::atomic<int64_t> TransferMaxLatency{0};      // largest Latency seen

  // Requests forwarded from local programs to the main transfer.
  std::atomic<int64_t> ThirdPartSuccessNum{0};
  std::atomic<int64_t> ThirdPartCurrentLatency{0};
  std::atomic<int64_t> ThirdPartMaxLatency{0};
  std::atomic<int64_t> ThirdPartInvalidPoints{0};  // Invalid of the last answer rejecting any value
  std::atomic<int64_t> ThirdPartFailed{0};         // requests refused or failed, also from mini hosts

  // The same four for forwarded requests to the gray transfer.
  std::atomic<int64_t> ThirdPartGraySuccessNum{0};
  std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
  std::atomic<int64_t> ThirdPartGrayMaxLatency{0};
  std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};
  std::atomic<int64_t> ThirdPartGrayFailed{0};

  // Connections dialled since start by the transfer and heartbeat pools.
  std::atomic<int64_t> TransferCreateGrpcConnections{0};
  std::atomic<int64_t> HbsCreateGrpcConnections{0};

  // Built-in collection: values produced by all passes, the duration (ms) of
  // the last pass and the longest, and the Unix time a pass last queued values.
  std::atomic<int64_t> BuiltInProcessNum{0};
  std::atomic<int64_t> BuiltInCurrentLatency{0};
  std::atomic<int64_t> BuiltInMaxLatency{0};
  std::atomic<int64_t> LastUploadTime{0};

  // Retries (second and third attempts) of batches to the main and the gray
  // transfer, from the batch sender and the resend tasks.
  std::atomic<int64_t> TransferRetryNum{0};
  std::atomic<int64_t> TransferGrayRetryNum{0};

  // Spill-file lines that did not decode.
  std::atomic<int64_t> UnmarshalFailedNum{0};
};

// Raises `max` to `value` if `value` is larger.
void RaiseMax(std::atomic<int64_t>& max, int64_t value);

}  // namespace agent::metrics
