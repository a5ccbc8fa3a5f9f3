// A place the agent's batches go: the main transfer or the gray one.
//
// Each destination holds what belongs to it alone: its transfer call, its
// retry counter, its cool-off, its spill directory and the wake-up of its
// resend task. The agent makes both at start-up; the batch sender hands each
// batch to every destination in use, and each destination's resend task
// replays its own directory (pipeline/resend.h). Nothing else tells the two
// apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "backend/batch_transfer.h"
#include "base/wakeup.h"
#include "metrics/statistics.h"
#include "pipeline/cool_off.h"
#include "pipeline/spill_sink.h"

namespace agent::pipeline {

class Destination {
 public:
  using Kind = backend::TransferKind;

  // `transfer`, `spill` and `stats` must outlive the object.
  Destination(Kind kind, backend::BatchTransfer& transfer, SpillSink& spill, metrics::Statistics& stats);
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  Kind kind() const { return kind_; }
  // "" for the main transfer, "gray" for the gray one, as log lines name them.
  std::string_view name() const { return kind_ == Kind::kMain ? "" : "gray"; }

  // Whether batches go here: the main transfer always, the gray one while
  // transfer.gray is set.
  bool InUse() const;
  // resend.datadir or resend.datadirgray, read at each call.
  std::string SpillDir() const;

  // One attempt to deliver `values`; `attempt` 0 marks a first attempt.
  std::expected<void, std::string> Send(const backend::WireValues& values, int attempt);
  // Counts the retries of both the batch sender and the resend task.
  std::atomic<int64_t>& retries() { return retries_; }
  CoolOff& cool_off() { return cool_off_; }
  const CoolOff& cool_off() const { return cool_off_; }

  // Appends `values` to the current spill file of this destination's
  // directory and wakes its resend task.
  void Spill(const backend::WireValues& values);
  // Spills so far, and a sleep that a spill ends (base::Wakeup).
  base::Wakeup& spills() { return spills_; }

 private:
  const Kind kind_;
  backend::BatchTransfer& transfer_;
  SpillSink& spill_;
  std::atomic<int64_t>& retries_;
  CoolOff cool_off_;
  base::Wakeup spills_;
};

// The two destinations, over one transfer client and one spill store.
struct DestinationPair {
  DestinationPair(backend::BatchTransfer& transfer, SpillSink& spill, metrics::Statistics& stats)
      : main(Destination::Kind::kMain, transfer, spill, stats),
        gray(Destination::Kind::kGray, transfer, spill, stats) {}

  Destination main;
  Destination gray;
};

}  // namespace agent::pipeline
