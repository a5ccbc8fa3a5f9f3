/*
 * Answers the Transfer and HeartBeater calls from settings that the public setters may change
 * while the server runs. Each handler first passes through Shared::Begin, which counts the call
 * and may keep, delay, fail and record it; only then is the response filled in. Server threads and
 * callers meet in Shared under its mutex, and its condition variable wakes both WaitForCalls and
 * delayed calls. Shutdown raises the stopping flag before it stops the server, so that delayed
 * handlers can leave. ZooKeeper registrations are kept apart, under a mutex of their own.
 */
#include "backend_sim.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "backend/wire_forms.h"
#include "base/clock.h"
#include "base/json.h"
#include "zk_writer.h"

namespace agent::sim {
namespace {

using Clock = std::chrono::steady_clock;

// Host part of "host:port" (brackets of an IPv6 literal kept).
std::string HostOf(const std::string& listen) {
  // The last colon separates the port, since an IPv6 literal has colons of its own: "[::1]:18433"
  // gives "[::1]".
  const auto colon = listen.rfind(':');
  return colon == std::string::npos ? listen : listen.substr(0, colon);
}

// Serves numeric and string values alike; the value comes in as text because only the numeric kind
// needs formatting first.
template <typename MetricValue>
void PrintValue(const MetricValue& v, const std::string& value) {
  fmt::print("{} endpoint={} tags={} value={} timestamp={}\n", v.metric(), v.endpoint(), v.tags(), value,
             v.timestamp());
}

// What the handlers and the public methods share.
struct Shared {
  explicit Shared(BackendSimOptions opts) : options(std::move(opts)) {}

  // Bookkeeping done for every call before it is answered: count, keep,
  // print, wait out the delay, consume an injected failure, and record the
  // call with its outcome. Returns the failure status when the call is to fail.
  std::optional<grpc::Status> Begin(const char* method, const grpc::ServerContext& context,
                                    const google::protobuf::Message& request);

  template <typename Request>
  std::vector<Request> Requests(const char* method) const;

  // The caller must hold mu, which can't be taken again here because it isn't recursive. A method
  // not called yet counts as 0.
  size_t CountLocked(const std::string& method) const {
    const auto found = counts.find(method);
    return found == counts.end() ? 0 : found->second;
  }

  // Constant after construction, so handlers read it without taking mu.
  const BackendSimOptions options;

  // Mutable so that const readers such as Calls and WaitForCalls can lock and wait.
  mutable std::mutex mu;
  mutable std::condition_variable changed;  // a call arrived or the server stops
  // Guarded by mu:
  std::map<std::string, size_t, std::less<>> counts;                 // method -> calls received
  std::vector<RecordedCall> calls;                                   // kept only with keep_calls
  std::vector<std::unique_ptr<google::protobuf::Message>> requests;  // parallel to calls
  // Counted down by Begin whichever method is called; at 0 no failure is injected.
  int fail_remaining = 0;
  grpc::StatusCode fail_code = grpc::StatusCode::UNAVAILABLE;
  std::chrono::milliseconds delay{0};
  int64_t invalid = 0;
  std::vector<tellurix3::KernelLogConfResponse::KlogConf> rules;
  tellurix3::MonitorItemsResponse items;
  bool stopping = false;
  std::ofstream record;
};

std::optional<grpc::Status> Shared::Begin(const char* method, const grpc::ServerContext& context,
                                          const google::protobuf::Message& request) {
  // Taken before the lock, so that neither waiting for mu nor the configured delay shifts the
  // receipt time.
  const int64_t received_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Held until Begin returns, except while the delay waits. This keeps calls and requests in step
  // and the lines of the record file whole.
  std::unique_lock lock(mu);
  // The map's transparent comparison finds the entry without building a std::string; the key is
  // allocated only on a method's first call.
  auto count = counts.find(std::string_view(method));
  if (count == counts.end()) count = counts.emplace(method, 0).first;
  ++count->second;
  // Only the two transfer requests carry values to print; a heartbeat request matches neither
  // cast.
  if (options.print_values) {
    if (const auto* r = dynamic_cast<const tellurix3::TransferRequest*>(&request)) {
      for (const auto& v : r->metricvalues()) PrintValue(v, base::FormatNumber(v.value()));
    } else if (const auto* s = dynamic_cast<const tellurix3::TransferStringRequest*>(&request)) {
      for (const auto& v : s->metricvalues()) PrintValue(v, v.value());
    }
    std::fflush(stdout);
  }
  if (options.keep_calls) {
    calls.push_back({method, backend::ToJsonText(request)});
    // The request belongs to gRPC and doesn't outlive the handler, so a copy is kept. New() makes
    // an empty message of the same concrete type, which CopyFrom needs.
    std::unique_ptr<google::protobuf::Message> copy(request.New());
    copy->CopyFrom(request);
    requests.push_back(std::move(copy));
  }
  // Comes after the count and the kept copy are in place, and before the delay: WaitForCalls can
  // return while the answer is still pending. All waiters are woken because they wait for
  // different conditions.
  changed.notify_all();

  // The delay ends early when the server stops, so Shutdown never waits on it.
  if (delay.count() > 0) {
    // The deadline is fixed once per call, so a later SetDelay doesn't change a wait under way.
    // Waiting releases mu, which lets other calls be counted and answered meanwhile.
    const auto until = Clock::now() + delay;
    changed.wait_until(lock, until, [&] { return stopping; });
  }
  std::optional<grpc::Status> failure;
  // Decided after the delay, so failing calls are delayed too. With fail_remaining at 2, the next
  // two calls to get here fail and the third succeeds.
  if (fail_remaining > 0) {
    --fail_remaining;
    failure = grpc::Status(fail_code, "backend-sim: injected failure");
  }
  // Written after the delay, so with overlapping calls the lines need not be in order of
  // received_ms. Each line is flushed at once, so the file can be read while the server runs.
  if (record.is_open()) {
    // When it arrived, from where and how it was answered: what a count of
    // delivered values and their lateness needs.
    nlohmann::ordered_json line;
    line["method"] = method;
    line["received_ms"] = received_ms;
    line["peer"] = context.peer();
    line["code"] = static_cast<int>(failure ? failure->error_code() : grpc::StatusCode::OK);
    line["request"] = backend::ToJson(request);
    record << base::DumpJson(line) << '\n' << std::flush;
  }
  return failure;
}

// The cast is unchecked: Request must be the type that the handler of this method passes to Begin.
// Index i names the same call in both vectors, which holds because Begin appends to both under one
// lock. A sink has no calls and gives an empty list.
template <typename Request>
std::vector<Request> Shared::Requests(const char* method) const {
  std::scoped_lock lock(mu);
  std::vector<Request> out;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].method == method) out.push_back(static_cast<const Request&>(*requests[i]));
  }
  return out;
}

// At least 1, so an answer that took 0.4 microseconds is not reported as 0.
int64_t MicrosSince(Clock::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  return std::max<int64_t>(1, us.count());
}

// Handlers run on gRPC's thread pool; all shared state goes through Shared.
class TransferService final : public tellurix3::Transfer::Service {
 public:
  explicit TransferService(Shared& state) : state_(state) {}

  grpc::Status Update(grpc::ServerContext* context, const tellurix3::TransferRequest* request,
                      tellurix3::TransferResponse* response) override {
    return Answer(kUpdate, *context, *request, *response);
  }

  grpc::Status StringUpdate(grpc::ServerContext* context, const tellurix3::TransferStringRequest* request,
                            tellurix3::TransferStringResponse* response) override {
    return Answer(kStringUpdate, *context, *request, *response);
  }

 private:
  // Both methods answer alike: the count received, the configured number of
  // them invalid, and the time spent here as the latency.
  template <typename Request, typename Response>
  grpc::Status Answer(const char* method, const grpc::ServerContext& context, const Request& request,
                      Response& response) {
    // Started before Begin, so the reported latency includes the configured delay and any wait for
    // the lock.
    const auto start = Clock::now();
    if (auto failure = state_.Begin(method, context, request)) return *failure;
    const int values = request.metricvalues_size();
    int64_t invalid = 0;
    {
      // Begin has released mu by now, so reading the setting needs the lock again.
      std::scoped_lock lock(state_.mu);
      invalid = state_.invalid;
    }
    response.set_total(values);
    // Capped at the size of the request: with 5 configured and 3 values received, 3 are reported
    // invalid.
    response.set_invalid(std::min<int64_t>(invalid, values));
    response.set_latency(MicrosSince(start));
    response.set_message("ok");
    response.set_sessionid(request.sessionid());
    return grpc::Status::OK;
  }

  Shared& state_;
};

class HeartBeaterService final : public tellurix3::HeartBeater::Service {
 public:
  explicit HeartBeaterService(Shared& state) : state_(state) {}

  grpc::Status ReportVersion(grpc::ServerContext* context, const tellurix3::ReportVersionRequest* request,
                             tellurix3::ReportVersionResponse* response) override {
    if (auto failure = state_.Begin(kReportVersion, *context, *request)) return *failure;
    response->set_sessionid(request->sessionid());
    return grpc::Status::OK;
  }

  grpc::Status HeartbeatAlive(grpc::ServerContext* context, const tellurix3::HeartbeatAliveRequest* request,
                              tellurix3::HeartbeatAliveResponse* response) override {
    if (auto failure = state_.Begin(kHeartbeatAlive, *context, *request)) return *failure;
    response->set_ip(request->ip());
    response->set_count(request->count());
    // The time comes from this process's clock, while ip and count are echoed from the request.
    response->set_timestamp(base::UnixSeconds());
    return grpc::Status::OK;
  }

  grpc::Status KernelLogConf(grpc::ServerContext* context, const tellurix3::KernelLogConfRequest* request,
                             tellurix3::KernelLogConfResponse* response) override {
    if (auto failure = state_.Begin(kKernelLogConf, *context, *request)) return *failure;
    // The rules are copied out under the lock because SetKernelLogRules may replace them at any
    // time.
    std::scoped_lock lock(state_.mu);
    for (const auto& rule : state_.rules) *response->add_klogconfs() = rule;
    response->set_sessionid(request->sessionid());
    return grpc::Status::OK;
  }

  grpc::Status MonitorItems(grpc::ServerContext* context, const tellurix3::MonitorItemsRequest* request,
                            tellurix3::MonitorItemsResponse* response) override {
    if (auto failure = state_.Begin(kMonitorItems, *context, *request)) return *failure;
    std::scoped_lock lock(state_.mu);
    *response = state_.items;
    // Set after the assignment above, which overwrites the whole response, session id included.
    response->set_sessionid(request->sessionid());
    return grpc::Status::OK;
  }

 private:
  Shared& state_;
};

}  // namespace

// The order of members matters: both services hold a reference to shared, so it is built before
// them and destroyed after them.
struct BackendSim::State {
  explicit State(BackendSimOptions options) : shared(std::move(options)), transfer(shared), heartbeater(shared) {}

  Shared shared;
  TransferService transfer;
  HeartBeaterService heartbeater;
  std::unique_ptr<grpc::Server> server;  // declared last: stops before the services go
  // Filled in by gRPC with the port actually bound; 0 means that the server didn't start.
  int port = 0;

  std::mutex zk_mu;
  std::vector<std::unique_ptr<ZkWriter>> registrations;  // guarded by zk_mu
};

// Doesn't throw when the address can't be bound; callers detect that by port() being 0. The record
// file is opened before the server starts, since handlers may run as soon as it does.
BackendSim::BackendSim(BackendSimOptions options) : state_(std::make_unique<State>(std::move(options))) {
  Shared& shared = state_->shared;
  if (!shared.options.record_file.empty()) {
    shared.record.open(shared.options.record_file, std::ios::app);
  }
  grpc::ServerBuilder builder;
  // gRPC shares ports by default; a second stand-in on a taken port must fail
  // instead of silently splitting the calls with the first.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Only registers the address and where to store the port; binding happens in BuildAndStart,
  // which then writes the number through the pointer.
  builder.AddListeningPort(shared.options.listen, grpc::InsecureServerCredentials(), &state_->port);
  builder.RegisterService(&state_->transfer);
  builder.RegisterService(&state_->heartbeater);
  state_->server = builder.BuildAndStart();
  if (!state_->server) state_->port = 0;
}

// Harmless after an explicit Shutdown, which returns early the second time. Registrations still
// held are closed afterwards, as State is destroyed.
BackendSim::~BackendSim() { Shutdown(); }

int BackendSim::port() const { return state_->port; }

std::string BackendSim::address() const {
  return fmt::format("{}:{}", HostOf(state_->shared.options.listen), state_->port);
}

// Replaces what is left of an earlier request instead of adding to it, so FailNext(0) ends the
// failures.
void BackendSim::FailNext(int n, grpc::StatusCode code) {
  std::scoped_lock lock(state_->shared.mu);
  state_->shared.fail_remaining = n;
  state_->shared.fail_code = code;
}

void BackendSim::SetDelay(std::chrono::milliseconds delay) {
  std::scoped_lock lock(state_->shared.mu);
  state_->shared.delay = delay;
}

void BackendSim::SetInvalid(int64_t n) {
  std::scoped_lock lock(state_->shared.mu);
  state_->shared.invalid = n;
}

void BackendSim::SetKernelLogRules(std::vector<tellurix3::KernelLogConfResponse::KlogConf> rules) {
  std::scoped_lock lock(state_->shared.mu);
  state_->shared.rules = std::move(rules);
}

void BackendSim::SetMonitorItems(tellurix3::MonitorItemsResponse items) {
  std::scoped_lock lock(state_->shared.mu);
  state_->shared.items = std::move(items);
}

// Returns a copy made under the lock, so the caller can walk it while new calls arrive.
std::vector<RecordedCall> BackendSim::Calls() const {
  std::scoped_lock lock(state_->shared.mu);
  return state_->shared.calls;
}

std::vector<tellurix3::TransferRequest> BackendSim::UpdateRequests() const {
  return state_->shared.Requests<tellurix3::TransferRequest>(kUpdate);
}

std::vector<tellurix3::TransferStringRequest> BackendSim::StringUpdateRequests() const {
  return state_->shared.Requests<tellurix3::TransferStringRequest>(kStringUpdate);
}

std::vector<tellurix3::HeartbeatAliveRequest> BackendSim::AliveRequests() const {
  return state_->shared.Requests<tellurix3::HeartbeatAliveRequest>(kHeartbeatAlive);
}

std::vector<tellurix3::ReportVersionRequest> BackendSim::VersionRequests() const {
  return state_->shared.Requests<tellurix3::ReportVersionRequest>(kReportVersion);
}

size_t BackendSim::CountCalls(const std::string& method) const {
  std::scoped_lock lock(state_->shared.mu);
  return state_->shared.CountLocked(method);
}

// The count runs from construction, not from this call: after 3 calls, waiting for 2 more takes n
// = 5. The condition is tested before any waiting, so a count already reached returns true at
// once; false means the timeout passed first.
bool BackendSim::WaitForCalls(const std::string& method, size_t n, std::chrono::milliseconds timeout) const {
  Shared& shared = state_->shared;
  std::unique_lock lock(shared.mu);
  return shared.changed.wait_for(lock, timeout, [&] { return shared.CountLocked(method) >= n; });
}

// The flag is never reset, so a stopped server can't be started again. The lock must be released
// before the server is waited for, because delayed handlers need mu to wake up and finish.
void BackendSim::Shutdown() {
  {
    std::scoped_lock lock(state_->shared.mu);
    if (state_->shared.stopping) return;
    state_->shared.stopping = true;
    state_->shared.changed.notify_all();
  }
  if (state_->server) {
    // Calls still in flight are cancelled rather than waited for.
    state_->server->Shutdown(std::chrono::system_clock::now());
    state_->server->Wait();
  }
}

// All nodes of one call share one session. The record carries the bound port, so a server that
// listens on port 0 registers the number it was given. A path "/svc" gives a node such as
// "/svc/backend-sim-0000000007".
std::expected<std::vector<std::string>, std::string> BackendSim::RegisterInZk(
    const std::string& connstr, const std::vector<std::string>& service_paths) {
  auto writer = ZkWriter::Open(connstr);
  if (!writer) return std::unexpected(writer.error());
  const std::string data = NameNodeData(HostOf(state_->shared.options.listen), static_cast<uint32_t>(port()));
  std::vector<std::string> nodes;
  for (const auto& path : service_paths) {
    auto node = (*writer)->Create(path + "/backend-sim-", data, NodeKind::kEphemeralSequential);
    if (!node) return std::unexpected(node.error());  // closing the session drops the nodes made so far
    nodes.push_back(std::move(*node));
  }
  // Keeping the writer keeps the session open, and the ephemeral nodes last only as long as that.
  // The lock is taken only now, so the ZooKeeper round trips don't hold up UnregisterFromZk.
  std::scoped_lock lock(state_->zk_mu);
  state_->registrations.push_back(std::move(*writer));
  return nodes;
}

void BackendSim::UnregisterFromZk() {
  // The sessions are moved here and closed when this vector goes out of scope, after zk_mu is
  // released. A second call finds nothing to close.
  std::vector<std::unique_ptr<ZkWriter>> registrations;
  {
    std::scoped_lock lock(state_->zk_mu);
    registrations.swap(state_->registrations);
  }
}

}  // namespace agent::sim
