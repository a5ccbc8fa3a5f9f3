/*
 * Ties one transfer kind to its retry counter and spill directory, and looks the configuration up
 * at each call instead of keeping a copy.
 */
#include "pipeline/destination.h"

#include "config/config.h"

namespace agent::pipeline {

Destination::Destination(Kind kind, backend::BatchTransfer& transfer, SpillSink& spill, metrics::Statistics& stats)
    : kind_(kind),
      transfer_(transfer),
      spill_(spill),
      retries_(kind == Kind::kMain ? stats.TransferRetryNum : stats.TransferGrayRetryNum) {}

bool Destination::InUse() const { return kind_ == Kind::kMain || !config::Current()->Transfer.Gray.empty(); }

std::string Destination::SpillDir() const {
  const auto cfg = config::Current();
  return kind_ == Kind::kMain ? cfg->Resender.Datadir : cfg->Resender.Datadirgray;
}

std::expected<void, std::string> Destination::Send(const backend::WireValues& values, int attempt) {
  return transfer_.Send(kind_, values, attempt);
}

void Destination::Spill(const backend::WireValues& values) {
  // Stored before the wake-up, so that the resend task it rouses lists the directory only after
  // the values were handed over.
  spill_.Store(SpillDir(), values.Decode());
  spills_.Notify();
}

}  // namespace agent::pipeline
