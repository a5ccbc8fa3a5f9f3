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

// Raises `max` to `value` if `value` is larger.
void RaiseMax(std::atomic<int64_t>& max, int64_t value);

}  // namespace agent::metrics
