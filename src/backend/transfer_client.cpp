/*
 * Delivers metric values to the transfer service, either as the agent's own batches or as requests
 * forwarded for others. Own numeric batches are encoded once into bytes by OwnRequest, and the
 * main route sends them over pooled connections; the gray, string and forwarding routes dial a
 * channel for each call. Both forwarding operations prepare a result, look up their address and
 * then share Forward, with a ForwardKind describing their differences. The attempt number comes
 * from the caller, and no method here retries by itself.
 */
#include "backend/transfer_client.h"

#include <chrono>

#include <fmt/format.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>

#include "backend/rpc.h"
#include "backend/wire_forms.h"
#include "base/uuid.h"
#include "config/config.h"
#include "log/log.h"
#include "metrics/registry.h"
#include "tellurix3.grpc.pb.h"

namespace agent::backend {
namespace {

constexpr char kNoAddr[] = "get transfer addr from zk failed";
constexpr char kNoGrayAddr[] = "get UpdateGary addr from zk failed";
constexpr char kEmptyToken[] = "Third part request token is empty";

// One unary call with a deadline of transfer.timeout seconds, read now.
template <typename Response, typename Send>
std::expected<Response, std::string> Call(Send send) {
  return CallWithDeadline<Response>(config::Current()->Transfer.Timeout, send);
}

// Serves forwarded requests, which are held as messages. The temporary stub lives until the
// blocking Update returns, because both stand in one full expression.
std::expected<tellurix3::TransferResponse, std::string> CallUpdate(const std::shared_ptr<grpc::Channel>& channel,
                                                                   const tellurix3::TransferRequest& request) {
  return Call<tellurix3::TransferResponse>([&](grpc::ClientContext& context, tellurix3::TransferResponse& response) {
    return tellurix3::Transfer::NewStub(channel)->Update(&context, request, &response);
  });
}

// The same call with a request already encoded: what the generated stub
// does, but the request's bytes are copied rather than serialised.
std::expected<tellurix3::TransferResponse, std::string> CallUpdate(const std::shared_ptr<grpc::Channel>& channel,
                                                                   const grpc::ByteBuffer& request) {
  // Has to match the package, service and method names of the proto definition. The server finds
  // the handler by this path, so a mismatch shows up only at run time, as an Unimplemented error.
  static constexpr char kUpdateMethod[] = "/tellurix3.Transfer/Update";
  return Call<tellurix3::TransferResponse>([&](grpc::ClientContext& context, tellurix3::TransferResponse& response) {
    // RpcMethod and BlockingUnaryCall belong to gRPC's internal namespace, which carries no
    // promise of a stable interface, so a gRPC upgrade may require changes here.
    const grpc::internal::RpcMethod method(kUpdateMethod, grpc::internal::RpcMethod::NORMAL_RPC, channel);
    // The last two template arguments are the types the call works on: the request passes through
    // as raw bytes, while the response is parsed as a protobuf message through MessageLite.
    return grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, tellurix3::TransferResponse, grpc::ByteBuffer,
                                             google::protobuf::MessageLite>(channel.get(), method, &context, request,
                                                                            &response);
  });
}

// An own request: a fresh SessionId, the configured ip, the agent token and
// the batch's values, encoded as the message would encode itself.
class OwnRequest {
 public:
  // Keeps references to the values and the token, so both must outlive this object. The session id
  // and ip are stored first because the encoding below uses them.
  OwnRequest(const WireValues& values, const std::string& token)
      : values_(values), session_id_(base::NewUuid()), ip_(config::Current()->Ip), token_(token) {
    // The slice takes the encoding over rather than copying it.
    auto* bytes = new std::string(EncodeTransferRequest(session_id_, ip_, values, token));
    // The slice points into the heap string and calls the deleter with its last argument, the
    // string object itself, once the final reference is gone. The string must not be changed or
    // deleted elsewhere.
    grpc::Slice slice(
        bytes->data(), bytes->size(), [](void* owned) { delete static_cast<std::string*>(owned); }, bytes);
    // The buffer holds its own reference to the slice's data, so the local slice may go out of
    // scope.
    body_ = grpc::ByteBuffer(&slice, 1);
  }

  const grpc::ByteBuffer& body() const { return body_; }

  // The request as a message, for its log line.
  std::string LogText() const {
    // Rebuilt from the stored id and ip rather than from fresh ones, so the log line shows what
    // the encoded body carries even if the configuration has changed since.
    tellurix3::TransferRequest request;
    request.set_sessionid(session_id_);
    request.set_ip(ip_);
    // Decoding the values is work that sending does not need, which is why callers ask for this
    // text only when the line will be logged.
    for (auto& v : values_.Decode()) *request.add_metricvalues() = std::move(v);
    request.set_token(token_);
    return ToLogText(request);
  }

 private:
  const WireValues& values_;
  const std::string session_id_;
  const std::string ip_;
  const std::string& token_;
  grpc::ByteBuffer body_;
};

// Lower levels are more detailed, so a line is wanted when the current level is at or below its
// own.
bool DebugEnabled() { return log::CurrentLevel() <= log::kDebug; }
bool InfoEnabled() { return log::CurrentLevel() <= log::kInfo; }

// What sets the two forwarding operations apart.
struct ForwardKind {
  std::string_view tag;          // log prefix
  const char* session_key;       // "SessionId" / "SessionID"
  bool ret_codes;                // only the main transfer's results carry RetCode
  bool all_invalid_counts_sent;  // all-invalid message names the values sent, not the server's Total
  using Counter = std::atomic<int64_t> metrics::Statistics::*;
  // Pointers to members of Statistics, not to counters of one object. Forward applies them to the
  // Statistics it is given, so a single code path updates either set of counters.
  Counter success;
  Counter current_latency;
  Counter max_latency;
  Counter invalid_points;
};

// The initialisers are positional: a field added to ForwardKind or moved within it must be matched
// here and in kGray. The two flags are adjacent bools, so swapping them would still compile.
const ForwardKind kMain{"[grpc][ThirdPartUpdate]",
                        "SessionId",
                        true,
                        true,
                        &metrics::Statistics::ThirdPartSuccessNum,
                        &metrics::Statistics::ThirdPartCurrentLatency,
                        &metrics::Statistics::ThirdPartMaxLatency,
                        &metrics::Statistics::ThirdPartInvalidPoints};
const ForwardKind kGray{"[grpc][ThirdPartGaryUpload]",
                        "SessionID",
                        false,
                        false,
                        &metrics::Statistics::ThirdPartGraySuccessNum,
                        &metrics::Statistics::ThirdPartGrayCurrentLatency,
                        &metrics::Statistics::ThirdPartGrayMaxLatency,
                        &metrics::Statistics::ThirdPartGrayInvalidPoints};

// Sends a forwarded request to `addr` and fills `out` (steps after the
// address lookup, shared by both forwarding operations).
void Forward(const ForwardKind& kind, metrics::Statistics& stats, const std::string& addr,
             tellurix3::TransferRequest& request, int attempt, UploadOutcome& out) {
  // Writes the same message to the result and the status so that the two agree. The code goes into
  // the result only for the kind that carries RetCode. It returns nothing, which lets Forward
  // leave with "return fail(...)".
  auto fail = [&](const std::string& message, int code) {
    out.result["Message"] = message;
    if (kind.ret_codes) out.result["RetCode"] = code;
    out.status = std::unexpected(message);
  };
  // Dialled for this one call and dropped on return; the connection pool is not involved.
  auto channel = Dial(addr, Proxy::kFromEnvironment);
  if (!channel) {
    log::ERRORF("{} connection to transfer {} failed: {}", kind.tag, addr, channel.error());
    return fail(channel.error(), kRetDialFailed);
  }
  // Fills gaps in the caller's own request object, so the values set here are still there on a
  // retry with the same object. Values that came with the request are kept.
  if (request.ip().empty()) request.set_ip(config::Current()->Ip);
  if (request.sessionid().empty()) request.set_sessionid(base::NewUuid());
  // Unlike the ip and session id, a missing token is not filled in from the agent's own: the
  // request ends here and is not sent.
  if (request.token().empty()) {
    log::ERRORF("{} {}", kind.tag, kEmptyToken);
    return fail(kEmptyToken, kRetEmptyToken);
  }
  // Only the first attempt logs the body, so retries do not repeat a possibly long line.
  if (attempt == 0 && InfoEnabled()) {
    log::INFOF("{} request to transfer: {},body: {}", kind.tag, addr, ToLogText(request));
  }
  const auto response = CallUpdate(*channel, request);
  if (!response) {
    log::ERRORF("{} sender to transfer: {} failed: {}", kind.tag, addr, response.error());
    return fail(response.error(), kRetCallFailed);
  }

  const int64_t sent = request.metricvalues_size();
  // Member access binds tighter than .*, so this reads stats.*(kind.success). It adds all values
  // sent, before any rejected ones are considered.
  stats.*kind.success += sent;
  stats.*kind.current_latency = response->latency();
  // The current latency is overwritten by each answer, while the maximum can only rise.
  metrics::RaiseMax(stats.*kind.max_latency, response->latency());
  if (InfoEnabled()) {
    log::INFOF("{} response from transfer: {},body: {}", kind.tag, addr, TransferResponseLogJson(*response));
  }
  const int64_t invalid = response->invalid();
  // Zero and negative numbers both count as no rejections, so every value sent is reported as
  // valid.
  if (invalid < 1) {
    out.result["Valid"] = sent;
    return;
  }
  // An assignment, not a sum: the counter shows the latest answer that had rejections, and answers
  // without any leave it as it was.
  stats.*kind.invalid_points = invalid;
  out.result["Invalid"] = invalid;
  // A server claiming more rejections than values sent has rejected them all;
  // anything else would report a negative number of valid values.
  if (invalid >= sent) {
    // With 10 values sent and an answer of invalid 12 and total 12, the main transfer reports
    // "points total:10,invalid num:12" and the gray one "points total:12,invalid num:12". Both end
    // with an error status.
    const int64_t total = kind.all_invalid_counts_sent ? sent : response->total();
    return fail(fmt::format("points total:{},invalid num:{}", total, invalid), kRetAllInvalid);
  }
  // Partial rejection still counts as success: with 10 sent and 3 invalid, Valid is 7, the message
  // names the 3, and the status stays without error.
  out.result["Valid"] = sent - invalid;
  out.result["Message"] = fmt::format("points total:{},invalid num:{}", response->total(), invalid);
}

}  // namespace

TransferClient::TransferClient(GrpcCache& pool, discovery::NameService* names, std::string agent_token,
                               metrics::Statistics& stats, metrics::GaugeRegistry& gauges)
    : pool_(pool), names_(names), token_(std::move(agent_token)), stats_(stats), gauges_(gauges) {}

// A configured address takes precedence and needs no name service. Without one, a missing name
// service gives an empty result, which callers treat as a failed lookup.
std::optional<std::string> TransferClient::MainAddr() const {
  std::string fixed = config::Current()->Transfer.Addr;
  if (!fixed.empty()) return fixed;
  if (names_ == nullptr) return std::nullopt;
  return names_->GetInstance("transferns");
}

// There is no configured address to fall back on, so gray sends fail when no name service is
// present.
std::optional<std::string> TransferClient::GrayAddr() const {
  if (names_ == nullptr) return std::nullopt;
  return names_->GetInstance("transfergray");
}

std::expected<void, std::string> TransferClient::Send(TransferKind to, const WireValues& values, int attempt) {
  // The attempt number matters only for the main route's logging; the gray route logs its request
  // each time.
  return to == TransferKind::kMain ? SendMain(values, attempt) : SendGray(values);
}

std::expected<void, std::string> TransferClient::Update(std::span<const MetricValue> values, int attempt) {
  // The temporary WireValues lives until SendMain returns, which the request needs because it
  // refers to the values without copying them.
  return SendMain(WireValues(values), attempt);
}

std::expected<void, std::string> TransferClient::UpdateGray(std::span<const MetricValue> values) {
  return SendGray(WireValues(values));
}

std::expected<void, std::string> TransferClient::SendMain(const WireValues& values, int attempt) {
  // An empty batch succeeds at once, without an address lookup, a connection or any change to the
  // statistics.
  if (values.empty()) return {};
  const auto looked_up = MainAddr();
  if (!looked_up) {
    log::ERROR("[grpc][Update] get transfer addr from zk failed:");
    return std::unexpected(std::string(kNoAddr));
  }
  const std::string& addr = *looked_up;
  // Connections are pooled per address, so a changed address gets its own. From here on, each way
  // out has to close the connection.
  auto got = pool_.GetOneConn(addr);
  if (!got) {
    log::ERRORF("[grpc][Update] connect to transfer failed, add:{}, error:{}\n", addr, got.error());
    return std::unexpected(got.error());
  }
  if (got->created) gauges_.CountTransferConnCreated(stats_);

  const OwnRequest request(values, token_);
  // Retries skip the request line, and the debug test comes before LogText so that the batch is
  // decoded only when needed.
  if (attempt == 0 && DebugEnabled()) {
    log::DEBUGF("[grpc][Update] request to transfer: {},body: {}", addr, request.LogText());
  }
  const auto response = CallUpdate(got->conn.channel(), request.body());
  if (!response) {
    log::ERRORF("[grpc][Update] sender to transfer: {} failed: {}", addr, response.error());
    // Drop the idle connections of the failed server, so that a retry to it
    // dials afresh; ours is closed on the way back.
    pool_.ClearConn({addr});
    got->conn.Close();
    return std::unexpected(response.error());
  }
  // Statistics change only after an answered call; a failed attempt has returned above and adds
  // nothing.
  stats_.TransferSuccessNum += static_cast<int64_t>(values.size());
  stats_.TransferCurrentLatency = response->latency();
  metrics::RaiseMax(stats_.TransferMaxLatency, response->latency());
  if (DebugEnabled()) {
    log::DEBUGF("[grpc][Update] response from transfer: {},body: {}", addr, TransferResponseLogJson(*response));
  }
  got->conn.Close();
  return {};
}

// Differs from SendMain in dialling a new channel per call, logging at info level and leaving the
// transfer statistics untouched.
std::expected<void, std::string> TransferClient::SendGray(const WireValues& values) {
  const auto addr = GrayAddr();
  if (!addr) {
    log::ERROR("[grpc][UpdateGary] get transfer addr from zk failed:");
    return std::unexpected(std::string(kNoGrayAddr));
  }
  auto channel = Dial(*addr, Proxy::kFromEnvironment);
  if (!channel) {
    log::ERRORF("[grpc][UpdateGary] connection to transfer {} failed: {}", *addr, channel.error());
    return std::unexpected(channel.error());
  }
  const OwnRequest request(values, token_);
  if (InfoEnabled()) log::INFOF("[grpc][UpdateGary] request to transfer: {},body: {}", *addr, request.LogText());
  const auto response = CallUpdate(*channel, request.body());
  if (!response) {
    log::ERRORF("[grpc][UpdateGary] sender to transfer: {} failed: {}", *addr, response.error());
    return std::unexpected(response.error());
  }
  if (InfoEnabled()) {
    log::INFOF("[grpc][UpdateGary] response from transfer: {},body: {}", *addr, TransferResponseLogJson(*response));
  }
  return {};
}

// Goes to the main address, but as an ordinary message through the generated stub, since these
// values have no pre-encoded form here. Each value is copied into the request, and no statistics
// are updated.
std::expected<void, std::string> TransferClient::StringUpdate(std::span<const StringMetricValue> values) {
  const auto addr = MainAddr();
  if (!addr) {
    log::ERROR("[grpc][StringUpdate] get transfer addr from zk failed:");
    return std::unexpected(std::string(kNoAddr));
  }
  auto channel = Dial(*addr, Proxy::kFromEnvironment);
  if (!channel) {
    log::ERRORF("[grpc][StringUpdate] connection to transfer {} failed: {}", *addr, channel.error());
    return std::unexpected(channel.error());
  }
  tellurix3::TransferStringRequest request;
  request.set_sessionid(base::NewUuid());
  request.set_ip(config::Current()->Ip);
  for (const auto& v : values) *request.add_metricvalues() = v;
  request.set_token(token_);
  if (InfoEnabled()) {
    log::INFOF("[grpc][StringUpdate] request to transfer: {},body: {}", *addr, FormatTransferStringRequest(request));
  }

  // The lambda captures by reference, which works because the call blocks: request and channel
  // outlive it.
  const auto response = Call<tellurix3::TransferStringResponse>(
      [&](grpc::ClientContext& context, tellurix3::TransferStringResponse& answer) {
        return tellurix3::Transfer::NewStub(*channel)->StringUpdate(&context, request, &answer);
      });
  if (!response) {
    log::ERRORF("[grpc][StringUpdate] sender to transfer: {} failed: {}", *addr, response.error());
    return std::unexpected(response.error());
  }
  if (InfoEnabled()) {
    log::INFOF("[grpc][StringUpdate] response from transfer: {},body: {}", *addr, TransferResponseLogJson(*response));
  }
  return {};
}

UploadOutcome TransferClient::ThirdPartUpload(tellurix3::TransferRequest& request, int attempt) {
  const int64_t sent = request.metricvalues_size();
  // The status starts as success and Valid as 0, so an early failure already reports that nothing
  // was accepted. Forward overwrites Valid once the server has taken some values.
  UploadOutcome out{{}, {{"Total", sent}, {"Valid", 0}, {kMain.session_key, request.sessionid()}}};
  // An empty request is no error in the status; only the message and RetCode tell the caller about
  // it.
  if (sent == 0) {
    out.result["Message"] = "empty point";
    out.result["RetCode"] = kRetEmptyPoint;
    return out;
  }
  const auto addr = MainAddr();
  if (!addr) {
    log::ERROR("[grpc][ThirdPartUpdate] get transfer addr from zk failed:");
    out.result["Message"] = kNoAddr;
    out.result["RetCode"] = kRetNoTransferAddr;
    out.status = std::unexpected(std::string(kNoAddr));
    return out;
  }
  Forward(kMain, stats_, *addr, request, attempt, out);
  return out;
}

UploadOutcome TransferClient::ThirdPartGrayUpload(tellurix3::TransferRequest& request, int attempt) {
  const int64_t sent = request.metricvalues_size();
  // Presets Invalid instead of Valid, so Valid appears in the result only after the server has
  // accepted something.
  UploadOutcome out{{}, {{"Total", sent}, {"Invalid", 0}, {kGray.session_key, request.sessionid()}}};
  // An empty request succeeds with Total and Invalid at 0, and without the message that the main
  // operation adds.
  if (sent == 0) return out;
  const auto addr = GrayAddr();
  if (!addr) {
    log::ERROR("[grpc][ThirdPartGaryUpload] get transfer addr from zk failed");
    out.result["Message"] = kNoAddr;
    out.status = std::unexpected(std::string(kNoGrayAddr));
    return out;
  }
  Forward(kGray, stats_, *addr, request, attempt, out);
  return out;
}

}  // namespace agent::backend
