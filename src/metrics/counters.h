// Process-wide runtime counters of the backend clients.
//
// Each is a 64-bit atomic starting at 0 and never reset; the statistics
// report reads them with plain atomic loads. "Current" latencies are
// overwritten by each successful call; "Max" latencies only ever rise, through
// RaiseMax, so concurrent calls never lower them or lose an update.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::metrics {

// Update to the main transfer.
extern std::atomic<int64_t> TransferSuccessNum;      // values accepted
extern std::atomic<int64_t> TransferCurrentLatency;  // Latency of the last answer
extern std::atomic<int64_t> TransferMaxLatency;      // largest Latency seen

// Requests forwarded from local programs to the main transfer.
extern std::atomic<int64_t> ThirdPartSuccessNum;
extern std::atomic<int64_t> ThirdPartCurrentLatency;
extern std::atomic<int64_t> ThirdPartMaxLatency;
extern std::atomic<int64_t> ThirdPartInvalidPoints;  // Invalid of the last answer rejecting any value

// The same four for forwarded requests to the gray transfer.
extern std::atomic<int64_t> ThirdPartGraySuccessNum;
extern std::atomic<int64_t> ThirdPartGrayCurrentLatency;
extern std::atomic<int64_t> ThirdPartGrayMaxLatency;
extern std::atomic<int64_t> ThirdPartGrayInvalidPoints;

// Connections dialled since start by the transfer and heartbeat pools.
extern std::atomic<int64_t> TransferCreateGrpcConnections;
extern std::atomic<int64_t> HbsCreateGrpcConnections;

// Built-in collection: values produced by all passes, the duration (ms) of
// the last pass and the longest, and the Unix time a pass last queued values.
extern std::atomic<int64_t> BuiltInProcesNum;
extern std::atomic<int64_t> BuiltInCurrentLatency;
extern std::atomic<int64_t> BuiltInMaxLatency;
extern std::atomic<int64_t> LastUploadTime;

// Retries (second and third attempts) of batches to the main and the gray
// transfer, from the batch sender and the resend tasks.
extern std::atomic<int64_t> TransferRetryNum;
extern std::atomic<int64_t> TransferGrayRetryNum;

// Spill-file lines that did not decode.
extern std::atomic<int64_t> UnmarshalFailedNum;

// Raises `max` to `value` if `value` is larger.
void RaiseMax(std::atomic<int64_t>& max, int64_t value);

}  // namespace agent::metrics
