// Where the pipeline hands its batches: the main transfer or the gray one.
//
// TransferClient is the real one; tests of the pipeline's retry and cool-off
// rules put a scripted one in its place.
#pragma once

#include <expected>
#include <string>

#include "backend/wire_values.h"

namespace agent::backend {

enum class TransferKind { kMain, kGray };

class BatchTransfer {
 public:
  virtual ~BatchTransfer() = default;

  // Sends `values` to the transfer of kind `to`; `attempt` 0 marks a first
  // attempt.
  virtual std::expected<void, std::string> Send(TransferKind to, const WireValues& values, int attempt) = 0;
};

}  // namespace agent::backend
