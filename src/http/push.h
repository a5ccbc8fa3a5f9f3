// The push routes: local programs send their own metric values through the
// agent to the transfer service.
//
//   POST /api/update  a JSON array of values, all numeric or all strings;
//                     answers "success" or a failure text (400)
//   POST /api/upload  a whole transfer request with its own token; every
//                     value is checked, the answer is a result object
//
// Pushed values are forwarded as sent: nothing is stamped on them. Nothing is
// sent when a check fails. Requests run concurrently; the counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "backend/transfer_client.h"
#include "http/router.h"

namespace agent::http {

// Result codes of the push and bare-metal routes ("RetCode").
inline constexpr int kRetErrorData = 110101;
inline constexpr int kRetInvalidFormat = 110102;
inline constexpr int kRetMetricOrEndpointNull = 110103;
inline constexpr int kRetEndpointInvalid = 110110;
inline constexpr int kRetMetricInvalid = 110111;
inline constexpr int kRetTimestampInvalid = 110112;
inline constexpr int kRetTagsInvalid = 110113;
inline constexpr int kRetHeartbeatFailed = 110114;

inline constexpr std::string_view kMsgOk = "ok";
inline constexpr std::string_view kMsgErrorData = "Error data";
inline constexpr std::string_view kMsgInvalidFormat = "Invalid data Format";

// Why a forwarded value is refused.
struct Rejection {
  int code;
  std::string_view message;
};

// The checks of one value, in order: metric and endpoint present, endpoint
// without line feed or "|", then (only when `strict`) the metric name rule,
// then a positive time stamp, then (only when `strict`) the tag rule.
std::optional<Rejection> CheckValue(const backend::MetricValue& value, bool strict);

// Metric names: lower-case letters and digits in at least three parts, the
// parts joined by single "." or "_" characters (app.cpu.usage, app_cpu_usage).
bool ValidMetricName(std::string_view name);
// Tags: no ":", and a first "=" that is neither the first nor the last
// character. Only the first "=" counts (a=b,c passes).
bool ValidTags(std::string_view tags);

// When the body of `request` could not be read whole (the peer stopped part
// way, broken chunks): logs "[http][<route>] get raw data error: <why>",
// answers 400 "Error data" (110101) and returns true.
bool RefuseUnreadBody(const Request& request, Response& response, std::string_view route);

// Counters of refused or failed forwarded requests, owned by the caller.
struct PushCounters {
  std::atomic<int64_t>& third_part_failed;
  std::atomic<int64_t>& third_part_gray_failed;
};

class PushRoutes {
 public:
  // `transfer` must outlive the routes; transfer.gray is read at each request.
  PushRoutes(backend::TransferClient& transfer, PushCounters counters) : transfer_(transfer), counters_(counters) {}

  void Update(const Request& request, Response& response);
  void Upload(const Request& request, Response& response);

  // Adds POST /api/update and POST /api/upload; the routes must outlive the router's serving.
  void Register(Router& router);

 private:
  backend::TransferClient& transfer_;
  PushCounters counters_;
};

}  // namespace agent::http
