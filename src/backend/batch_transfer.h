// Where the pipeline hands its batches: the main and the gray transfer.
//
// TransferClient is the real one; tests of the pipeline's retry and cool-off
// rules put a scripted one in its place.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "tellurix3.pb.h"

namespace agent::backend {

class BatchTransfer {
 public:
  virtual ~BatchTransfer() = default;

  // Sends `values` to the main transfer; `attempt` 0 marks a first attempt.
  virtual std::expected<void, std::string> Update(std::span<const tellurix3::TransferRequest_MetricValue> values,
                                                  int attempt) = 0;
  // Sends `values` to the gray transfer.
  virtual std::expected<void, std::string> UpdateGray(
      std::span<const tellurix3::TransferRequest_MetricValue> values) = 0;
};

}  // namespace agent::backend
