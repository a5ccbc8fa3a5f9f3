// One unary call to a backend service, with its deadline and error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <grpcpp/grpcpp.h>

#include "base/ticker.h"

namespace agent::backend {

// The text of a failed call, as logged and returned to callers:
// "rpc error: code = Unavailable desc = <server's message>".
std::string CallError(const grpc::Status& status);

// Runs `send(context, response)` with a deadline of `timeout_seconds` from
// now. A timeout of 0 or less is a deadline already past: the call fails as
// expired without reaching the server (gRPC itself may still send a request
// whose deadline is "now").
template <typename Response, typename Send>
std::expected<Response, std::string> CallWithDeadline(int64_t timeout_seconds, Send send) {
  if (timeout_seconds <= 0) {
    return std::unexpected(CallError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded")));
  }
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + base::ConfiguredSeconds(timeout_seconds));
  Response response;
  const grpc::Status status = send(context, response);
  if (!status.ok()) return std::unexpected(CallError(status));
  return response;
}

}  // namespace agent::backend
