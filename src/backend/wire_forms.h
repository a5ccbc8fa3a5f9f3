// JSON and text forms of the wire records.
//
// Writing: keys are the field names in field-number order; zero values
// (empty string, 0, empty list) are left out; numbers go through the agent's
// one number rule (base/json.h).
// Reading: keys match field names without regard to letter case (an exact
// match wins), unknown keys are ignored, a missing key or null leaves the
// zero value, and a value of the wrong JSON type fails the whole document: a
// string for a number, a number for a string, a fraction or an out-of-range
// number for an integer field (an integral number written with an exponent,
// such as 1e3, is accepted), anything but an array for a list. A null
// document reads as the empty message. Of two keys naming the same field the
// later one wins. Text is read with base::ParseJson: in time proportional to
// its length, however many keys an object has, and with bounded nesting.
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
[[nodiscard]] std::expected<void, std::string> FromJsonText(std::string_view text, google::protobuf::Message& message);
// For an already parsed document (its keys come in sorted order here).
[[nodiscard]] std::expected<void, std::string> FromJson(const nlohmann::json& value,
                                                        google::protobuf::Message& message);
// For a document parsed with its keys in the order written.
[[nodiscard]] std::expected<void, std::string> FromJson(const nlohmann::ordered_json& value,
                                                        google::protobuf::Message& message);

// Single-line Protocol Buffers text form for log lines. A request's Token
// field is never part of it.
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
