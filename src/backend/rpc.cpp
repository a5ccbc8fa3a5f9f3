/*
 * Turns a gRPC status into the one-line error text that backend calls log and return.
 */
#include "backend/rpc.h"

#include <fmt/format.h>

namespace agent::backend {
namespace {

// Spells the codes as Go's gRPC library does, for instance Canceled with one l. The views point to
// string literals, so they stay valid for the whole run.
std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // Covers numbers outside the listed codes, so an unexpected one still gives readable text.
    default: return "Unknown";
  }
}

}  // namespace

// An expired deadline reads "rpc error: code = DeadlineExceeded desc = Deadline Exceeded". Braces
// in the message are printed as they stand, since it is an argument and not the format string.
std::string CallError(const grpc::Status& status) {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()), status.error_message());
}

}  // namespace agent::backend
