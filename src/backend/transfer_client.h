// Delivery of metric values to the backend's transfer service.
//
//   Update             own batches -> main transfer, over a pooled connection
//   UpdateGray         own batches -> gray transfer, one-call connection
//   StringUpdate       string-valued samples -> main transfer, one-call connection
//   ThirdPartUpload    a local program's request -> main transfer, one-call connection
//   ThirdPartGrayUpload  the same -> gray transfer
//
// The main transfer is transfer.addr when configured, else one random server
// of "transferns"; the gray transfer is one random server of "transfergray".
// Every call's deadline is transfer.timeout seconds, read at the call (0 or
// less: already expired, so the call fails at once). Own requests carry a
// fresh UUID v4 SessionId, the configured "ip" and the agent token; forwarded
// requests keep the caller's token and get Ip/SessionId only when empty.
//
// All operations may run concurrently; they share the pool, the name service
// and the statistics. Failures are logged here and
// returned; retries are the caller's business.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/batch_transfer.h"
#include "backend/grpc_cache.h"
#include "discovery/name_service.h"
#include "metrics/registry.h"
#include "metrics/statistics.h"
#include "tellurix3.pb.h"

namespace agent::backend {

using MetricValue = tellurix3::TransferRequest_MetricValue;
using StringMetricValue = tellurix3::TransferStringRequest_MetricValue;

// Result codes of ThirdPartUpload ("RetCode").
inline constexpr int kRetEmptyPoint = 110104;
inline constexpr int kRetNoTransferAddr = 110105;
inline constexpr int kRetDialFailed = 110106;
inline constexpr int kRetEmptyToken = 110107;
inline constexpr int kRetCallFailed = 110108;
inline constexpr int kRetAllInvalid = 110109;

// Outcome of a forwarded request. `result` is the map the HTTP layer shows
// to the local program: "Total", "Valid", "Invalid", "SessionId" (spelled
// "SessionID" by ThirdPartGrayUpload), "Message", "RetCode" (ThirdPartUpload
// only), each present only when set; keys render in byte order.
struct UploadOutcome {
  std::expected<void, std::string> status;
  nlohmann::json result;
};

class TransferClient final : public BatchTransfer {
 public:
  // `pool` (the transfer pool), `stats` and `gauges` must outlive the
  // client; `names` may be null, in which case every name-service lookup
  // finds no address.
  TransferClient(GrpcCache& pool, discovery::NameService* names, std::string agent_token, metrics::Statistics& stats,
                 metrics::GaugeRegistry& gauges);

  // Update or UpdateGray, for values already encoded.
  std::expected<void, std::string> Send(TransferKind to, const WireValues& values, int attempt) override;

  // Sends `values` to the main transfer. `attempt` 0 (a first attempt) logs
  // the request at DEBUG. No values: success without any lookup.
  std::expected<void, std::string> Update(std::span<const MetricValue> values, int attempt);

  // Sends `values` (even none) to the gray transfer.
  std::expected<void, std::string> UpdateGray(std::span<const MetricValue> values);

  // Sends string-valued samples to the main transfer.
  std::expected<void, std::string> StringUpdate(std::span<const StringMetricValue> values);

  // Forwards a local program's request to the main (gray) transfer. The
  // request is modified in place (Ip, SessionId) and must not be shared
  // during the call. `attempt` 0 logs the request.
  UploadOutcome ThirdPartUpload(tellurix3::TransferRequest& request, int attempt);
  UploadOutcome ThirdPartGrayUpload(tellurix3::TransferRequest& request, int attempt);

 private:
  std::optional<std::string> MainAddr() const;
  std::optional<std::string> GrayAddr() const;
  std::expected<void, std::string> SendMain(const WireValues& values, int attempt);
  std::expected<void, std::string> SendGray(const WireValues& values);

  GrpcCache& pool_;
  discovery::NameService* const names_;
  const std::string token_;
  metrics::Statistics& stats_;
  metrics::GaugeRegistry& gauges_;
};

}  // namespace agent::backend
