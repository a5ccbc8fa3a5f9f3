// BackendSim: an in-process stand-in for the backend's Transfer and
// HeartBeater gRPC services, listening on a loopback port.
//
// It records every request it receives (or, as a sink, only counts them),
// can fail the next N calls with a chosen status, delay its answers, report
// values as invalid, serves configured kernel-log rules and monitoring
// items, and registers itself in ZooKeeper under service paths as a backend
// server does. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "tellurix3.grpc.pb.h"

namespace agent::sim {

struct BackendSimOptions {
  // host:port to listen on; port 0 picks a free port.
  std::string listen = "127.0.0.1:0";
  // When set, every received metric value is printed on standard output.
  bool print_values = false;
  // When not empty, every call is appended to this file as one JSON line:
  // {"method", "received_ms" (Unix ms), "peer" (gRPC's peer text), "code"
  // (the status code answered, 0 for OK), "request"}.
  std::string record_file;
  // When false the stand-in is a sink: calls are only counted (CountCalls,
  // WaitForCalls), Calls() and the request lists stay empty, and a request
  // is rendered only for record_file or print_values.
  bool keep_calls = true;
};

// The full paths of the methods served, as calls are counted and recorded.
inline constexpr char kUpdate[] = "/tellurix3.Transfer/Update";
inline constexpr char kStringUpdate[] = "/tellurix3.Transfer/StringUpdate";
inline constexpr char kReportVersion[] = "/tellurix3.HeartBeater/ReportVersion";
inline constexpr char kHeartbeatAlive[] = "/tellurix3.HeartBeater/HeartbeatAlive";
inline constexpr char kKernelLogConf[] = "/tellurix3.HeartBeater/KernelLogConf";
inline constexpr char kMonitorItems[] = "/tellurix3.HeartBeater/MonitorItems";

// One received call: the full method path and the request in JSON form.
struct RecordedCall {
  std::string method;  // e.g. "/tellurix3.Transfer/Update"
  std::string json;
};

class BackendSim {
 public:
  explicit BackendSim(BackendSimOptions options = {});
  ~BackendSim();
  BackendSim(const BackendSim&) = delete;
  BackendSim& operator=(const BackendSim&) = delete;

  int port() const;
  std::string address() const;  // "127.0.0.1:<port>"

  // The next `n` calls (of any method) fail with `code`.
  void FailNext(int n, grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE);
  // Every answer is delayed by `delay`.
  void SetDelay(std::chrono::milliseconds delay);
  // Each Update answer reports min(n, values in the request) values invalid.
  void SetInvalid(int64_t n);
  void SetKernelLogRules(std::vector<tellurix3::KernelLogConfResponse::KlogConf> rules);
  void SetMonitorItems(tellurix3::MonitorItemsResponse items);

  // The calls kept so far (none for a sink).
  std::vector<RecordedCall> Calls() const;
  std::vector<tellurix3::TransferRequest> UpdateRequests() const;
  std::vector<tellurix3::TransferStringRequest> StringUpdateRequests() const;
  std::vector<tellurix3::HeartbeatAliveRequest> AliveRequests() const;
  std::vector<tellurix3::ReportVersionRequest> VersionRequests() const;
  // Number of calls of `method` (full path) received so far.
  size_t CountCalls(const std::string& method) const;
  // Waits until at least `n` calls of `method` arrived or `timeout` passed.
  bool WaitForCalls(const std::string& method, size_t n, std::chrono::milliseconds timeout) const;

  // Stops the server now (a server that is down), as if the backend died.
  // Its ZooKeeper nodes stay until UnregisterFromZk or destruction.
  void Shutdown();

  // Registers this server in the ZooKeeper ensemble `connstr`: under each
  // service path (created as needed) an ephemeral sequential child
  // "backend-sim-NNNNNNNNNN" holding a name-node record with the listen host
  // and port. Returns the nodes created. Each call opens a session of its own.
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> RegisterInZk(
      const std::string& connstr, const std::vector<std::string>& service_paths);
  // Closes the registration sessions: the nodes vanish at once.
  void UnregisterFromZk();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace agent::sim
