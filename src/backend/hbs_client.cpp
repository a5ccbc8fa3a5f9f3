/*
 * Sends the agent's requests to the heartbeat service through one shared procedure. Each public
 * method fills its protobuf request, chooses its log lines and a method of the generated stub, and
 * hands them to the Call template, which borrows a pooled connection, runs the RPC under a
 * deadline and closes the connection again. Errors come back as text in std::expected. Nothing is
 * retried here, so repeating a call is up to the caller.
 */
#include "backend/hbs_client.h"

#include <chrono>

#include "backend/rpc.h"
#include "backend/wire_forms.h"
#include "base/clock.h"
#include "base/uuid.h"
#include "config/config.h"
#include "log/log.h"
#include "metrics/registry.h"
#include "tellurix3.grpc.pb.h"

namespace agent::backend {
namespace {

using Stub = tellurix3::HeartBeater::Stub;

// Pointer to a blocking method of the generated stub. Response occurs in no other parameter of
// Call, so the compiler deduces it from this pointer, while Request must also agree with the
// request argument.
template <typename Request, typename Response>
using Method = grpc::Status (Stub::*)(grpc::ClientContext*, const Request&, Response*);

// How one call writes its log lines.
struct CallLog {
  std::string_view name;     // "[grpc][<name>]"
  // Used as a runtime format string, so a mistake in its placeholders shows up only when a call
  // fails, not at build time.
  std::string_view failure;  // ERROR line format: address, error
  log::Level answer_level;   // level of the answer line
};

// The procedure every heartbeat call follows: pooled connection, deadline,
// request line, call, failure or answer line, connection given back.
template <typename Request, typename Response, typename RequestBody, typename AnswerBody>
std::expected<Response, std::string> Call(GrpcCache& pool, metrics::Statistics& stats, metrics::GaugeRegistry& gauges,
                                          const CallLog& lines, Request& request, Method<Request, Response> method,
                                          RequestBody request_body, AnswerBody answer_body) {
  // Read once per call: a changed setting counts from the next call on, and a running call keeps
  // its deadline.
  const int64_t timeout = config::Current()->Heartbeat.Timeout;
  auto borrowed = pool.GetOneHbsConn();
  // Nothing was borrowed in this case, so there is no connection to close.
  if (!borrowed) {
    log::ERRORF("[grpc][{}] connect to hbs failed, error:{}\n", lines.name, borrowed.error());
    return std::unexpected(borrowed.error());
  }
  // Counts only connections dialled for this call; one reused from the pool leaves the gauge
  // alone.
  if (borrowed->created) gauges.CountHbsConnCreated(stats);

  const std::string& addr = borrowed->conn.addr();
  // The body is rendered only if the line will be written, which spares the conversion to text on
  // each call.
  if (log::CurrentLevel() <= log::kDebug)
    log::DEBUGF("[grpc][{}] request to hbs {},body: {}", lines.name, addr, request_body(request));

  auto stub = tellurix3::HeartBeater::NewStub(borrowed->conn.channel());
  auto answer = CallWithDeadline<Response>(timeout, [&](grpc::ClientContext& context, Response& response) {
    // The raw pointer is needed because std::unique_ptr has no ->* operator.
    return (stub.get()->*method)(&context, request, &response);
  });
  if (!answer) {
    log::Write(log::kError, fmt::format(fmt::runtime(lines.failure), addr, answer.error()));
  } else if (log::CurrentLevel() <= lines.answer_level) {
    log::Write(lines.answer_level,
               fmt::format("[grpc][{}] response from hbs {},body: {}", lines.name, addr, answer_body(*answer)));
  }
  // Reached after success and failure alike, so a failed RPC gives its connection back too. It has
  // to follow the log lines, which still use the connection's address.
  borrowed->conn.Close();
  return answer;
}

// Taking the base class Message lets one function object render requests and answers of different
// types.
auto TextForm = [](const google::protobuf::Message& m) { return ToLogText(m); };
auto JsonForm = [](const google::protobuf::Message& m) { return ToJsonText(m); };

}  // namespace

std::expected<void, std::string> HbsClient::ReportVersion(const std::string& ip, const std::string& version) {
  tellurix3::ReportVersionRequest request;
  request.set_ip(ip);
  request.set_version(version);
  request.set_sessionid(base::NewUuid());
  // The answer line is at debug level here, while the other calls log their answers at info.
  static constexpr CallLog kLines{"ReportVersion", "[grpc][ReportVersion] report version to hbs {} failed: {}",
                                  log::kDebug};
  auto answer = Call(pool_, stats_, gauges_, kLines, request, &Stub::ReportVersion, TextForm, TextForm);
  // The answer's content is dropped; the caller learns only whether the call succeeded.
  if (!answer) return std::unexpected(answer.error());
  return {};
}

std::expected<tellurix3::HeartbeatAliveResponse, std::string> HbsClient::MineHeartbeatAlive(int64_t count,
                                                                                            const std::string& ip) {
  tellurix3::HeartbeatAliveRequest request;
  request.set_ip(ip);
  request.set_sessionid(base::NewUuid());
  request.set_timestamp(base::UnixSeconds());
  // Sent as given: numbering and restarting the count are the caller's task.
  request.set_count(count);
  static constexpr CallLog kLines{"MineHeartbeatAlive", "[grpc][MineHeartbeatAlive]get response from hbs {} failed: {}",
                                  log::kInfo};
  return Call(pool_, stats_, gauges_, kLines, request, &Stub::HeartbeatAlive, JsonForm,
              [](const tellurix3::HeartbeatAliveResponse& r) { return AliveResponseLogJson(r); });
}

std::expected<tellurix3::KernelLogConfResponse, std::string> HbsClient::MineKernelLogKeywords(const std::string& ip) {
  tellurix3::KernelLogConfRequest request;
  request.set_ip(ip);
  request.set_sessionid(base::NewUuid());
  request.set_timestamp(base::UnixSeconds());
  static constexpr CallLog kLines{"MineKernelLogKeywords",
                                  "[grpc][MineKernelLogKeywords] get response from hbs {} failed: {}", log::kInfo};
  return Call(pool_, stats_, gauges_, kLines, request, &Stub::KernelLogConf, JsonForm,
              [](const tellurix3::KernelLogConfResponse& r) { return KlogResponseLogJson(r); });
}

std::expected<tellurix3::MonitorItemsResponse, std::string> HbsClient::MinePlugins(const std::string& ip) {
  tellurix3::MonitorItemsRequest request;
  request.set_ip(ip);
  request.set_sessionid(base::NewUuid());
  static constexpr CallLog kLines{"MinePlugins", "[grpc][MinePlugins] sync my plugins from hbs {} failed: {}",
                                  log::kInfo};
  return Call(pool_, stats_, gauges_, kLines, request, &Stub::MonitorItems, TextForm, TextForm);
}

}  // namespace agent::backend
