// JSON and text forms of the wire records.
//
// Writing: keys are the field names in field-number order; zero values
// (empty string, 0, empty list) are left out; numbers go through the agent's
// one number rule (base/json.h).
// Reading: keys match field names without regard to letter case, unknown
// keys are ignored, a missing key leaves the zero value, and a value of the
// wrong JSON type fails the whole document.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tellurix3.pb.h"

namespace agent::backend {

// JSON form of any wire message (the writing rules above).
nlohmann::ordered_json ToJson(const google::protobuf::Message& message);
std::string ToJsonText(const google::protobuf::Message& message);

// Fills `message` from JSON text (the reading rules above). On failure the
// message is left cleared and the error text is returned.
[[nodiscard]] std::expected<void, std::string> FromJsonText(std::string_view text,
                                                            google::protobuf::Message& message);
[[nodiscard]] std::expected<void, std::string> FromJson(const nlohmann::json& value,
                                                        google::protobuf::Message& message);

// Single-line Protocol Buffers text form for log lines. The Token field of a
// transfer request is never part of it.
std::string ToLogText(const google::protobuf::Message& message);

// Log-only JSON forms: every key always present, in the order given.
// "Total","Invalid","Latency","Message","SessionId"
std::string TransferResponseLogJson(const tellurix3::TransferResponse& response);
std::string TransferResponseLogJson(const tellurix3::TransferStringResponse& response);
// "sessionid","ip","metricvalues" with "metric","endpoint","tags","value","timestamp"
std::string FormatTransferStringRequest(const tellurix3::TransferStringRequest& request);
// agentAliveResponse: "Ip","Count","TimeStamp"
std::string AliveResponseLogJson(const tellurix3::HeartbeatAliveResponse& response);
// klogResponse: "Items" (objects "Id","Name","Content","ShortName"), "SessionId"
std::string KlogResponseLogJson(const tellurix3::KernelLogConfResponse& response);

}  // namespace agent::backend
