// Throughput of the pipeline against its ceiling, in values per second.
//
//   BM_QueueToBackend  values handed to the receive queue in passes of 100,
//                      as a collection task does, until the backend stand-in
//                      has received all of them, in batches of 1000 through
//                      the consumer and the real transfer client;
//   BM_EncodeAndSend   the ceiling: the same 1000-value requests built in
//                      place and sent by unary gRPC over one channel.
//
// Both talk to one in-process stand-in on loopback that only answers and
// counts (a sink), and the logger runs at the configured level, so the
// figures are the agent's own work plus the server's decoding. The last
// lines are the pipeline's share of the ceiling, and the CPU time of the
// whole process per value in each: on a busy machine the rates swing with
// the scheduling of their threads, the CPU per value much less.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <benchmark/benchmark.h>

#include "backend/grpc_cache.h"
#include "backend/transfer_client.h"
#include "backend_sim.h"
#include "base/uuid.h"
#include "config/config.h"
#include "log/log.h"
#include "pipeline/receive_data.h"
#include "tellurix3.grpc.pb.h"

namespace {

using namespace agent;

constexpr char kUpdate[] = "/tellurix3.Transfer/Update";
constexpr int64_t kBatch = 1000;
constexpr int64_t kPass = 100;
constexpr char kToken[] = "0123456789";

class NoSpill final : public pipeline::SpillSink {
 public:
  void Store(const std::string&, std::span<const metrics::MetricValue>) override {}
};

void Fill(metrics::MetricValue& v, int64_t i) {
  v.set_metric("sys.host.cpu.usage");
  v.set_endpoint("127.0.0.1");
  v.set_tags("cpu=cpu" + std::to_string(i % 64));
  v.set_value(12.5);
  v.set_timestamp(1765800000 + i / kBatch);
  v.set_metrictype("gauge");
  v.set_frequency(60);
}

sim::BackendSimOptions Sink() {
  sim::BackendSimOptions options;
  options.keep_calls = false;
  return options;
}

// The stand-in and the published configuration both benchmarks share.
struct Backend {
  Backend() : sim(Sink()) {
    for (const char* name : {"grpc_proxy", "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY"}) unsetenv(name);
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Ip = "127.0.0.1";
    cfg->Transfer.Addr = sim.address();
    cfg->Transfer.Timeout = 10;
    cfg->Package.Size = kBatch;
    cfg->Log.Loglevel = "INFO";
    config::Publish(cfg);
    log::SetLogLevel(cfg->Log.Loglevel);
  }
  sim::BackendSim sim;
};

Backend& SharedBackend() {
  static Backend backend;
  return backend;
}

// CPU time of the whole process, every thread, in nanoseconds.
double ProcessCpuNanos() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto nanos = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3;
  };
  return nanos(usage.ru_utime) + nanos(usage.ru_stime);
}

// Sets the counter of CPU nanoseconds per value since `start`.
void CountCpuPerValue(benchmark::State& state, double start, int64_t values) {
  if (values > 0) state.counters["cpu_ns_per_value"] = (ProcessCpuNanos() - start) / static_cast<double>(values);
}

void BM_QueueToBackend(benchmark::State& state) {
  const int64_t values = state.range(0);
  auto& backend = SharedBackend();
  backend::GrpcCache pool(nullptr);
  metrics::Statistics stats;
  metrics::GaugeRegistry gauges;
  backend::TransferClient client(pool, nullptr, kToken, stats, gauges);
  NoSpill spill;
  // Room for a whole iteration: a queue that stays full makes the consumer
  // shed values, which is overload handling, not throughput.
  pipeline::DestinationPair destinations(client, spill, stats);
  pipeline::ReceiveData rd(2 * values, destinations);
  rd.StartConsumer();

  std::vector<metrics::MetricValue> pass;
  auto put = [&](int64_t n) {
    for (int64_t first = 0; first < n; first += kPass) {
      pass.resize(static_cast<size_t>(std::min(kPass, n - first)));
      for (size_t i = 0; i < pass.size(); ++i) Fill(pass[i], first + static_cast<int64_t>(i));
      rd.PutAll(pass, [](std::span<metrics::MetricValue>) {});
      pass.clear();
    }
  };
  // One batch before timing: the consumer starts after a pause of up to 9 s
  // and the first call dials the connection.
  size_t batches = backend.sim.CountCalls(kUpdate) + 1;
  put(kBatch);
  if (!backend.sim.WaitForCalls(kUpdate, batches, std::chrono::seconds(30))) {
    state.SkipWithError("the stand-in did not receive the first batch");
    return;
  }
  const double cpu_start = ProcessCpuNanos();
  for (auto _ : state) {
    put(values);
    batches += static_cast<size_t>(values / kBatch);
    if (!backend.sim.WaitForCalls(kUpdate, batches, std::chrono::minutes(2))) {
      state.SkipWithError("the stand-in did not receive every batch");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * values);
  CountCpuPerValue(state, cpu_start, static_cast<int64_t>(state.iterations()) * values);
}
BENCHMARK(BM_QueueToBackend)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_EncodeAndSend(benchmark::State& state) {
  const int64_t values = state.range(0);
  auto& backend = SharedBackend();
  auto channel = backend::Dial(backend.sim.address(), backend::Proxy::kNever);
  if (!channel) {
    state.SkipWithError("dial failed");
    return;
  }
  auto stub = tellurix3::Transfer::NewStub(*channel);
  const auto cfg = config::Current();
  auto send = [&](int64_t first) {
    tellurix3::TransferRequest request;
    request.set_sessionid(base::NewUuid());
    request.set_ip(cfg->Ip);
    request.mutable_metricvalues()->Reserve(static_cast<int>(kBatch));
    for (int64_t i = first; i < first + kBatch; ++i) Fill(*request.add_metricvalues(), i);
    request.set_token(kToken);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(cfg->Transfer.Timeout));
    tellurix3::TransferResponse response;
    return stub->Update(&context, request, &response).ok();
  };
  if (!send(0)) {  // dials the connection
    state.SkipWithError("the stand-in did not answer");
    return;
  }
  const double cpu_start = ProcessCpuNanos();
  for (auto _ : state) {
    for (int64_t first = 0; first < values; first += kBatch) {
      if (!send(first)) {
        state.SkipWithError("a call failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * values);
  CountCpuPerValue(state, cpu_start, static_cast<int64_t>(state.iterations()) * values);
}
BENCHMARK(BM_EncodeAndSend)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The console table, then the pipeline's values/s as a share of the ceiling
// and the CPU per value of both.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto found = run.counters.find("items_per_second");
      if (found != run.counters.end()) rates_[run.run_name.function_name] = found->second.value;
      const auto cpu = run.counters.find("cpu_ns_per_value");
      if (cpu != run.counters.end()) cpu_[run.run_name.function_name] = cpu->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto pipeline = rates_.find("BM_QueueToBackend");
    const auto ceiling = rates_.find("BM_EncodeAndSend");
    if (pipeline == rates_.end() || ceiling == rates_.end() || ceiling->second <= 0) return;
    std::printf("pipeline %.0f values/s, ceiling %.0f values/s, ratio %.2f\n", pipeline->second, ceiling->second,
                pipeline->second / ceiling->second);
    const auto pipeline_cpu = cpu_.find("BM_QueueToBackend");
    const auto ceiling_cpu = cpu_.find("BM_EncodeAndSend");
    if (pipeline_cpu == cpu_.end() || ceiling_cpu == cpu_.end() || pipeline_cpu->second <= 0) return;
    std::printf("CPU per value: pipeline %.0f ns, ceiling %.0f ns, ratio %.2f\n", pipeline_cpu->second,
                ceiling_cpu->second, ceiling_cpu->second / pipeline_cpu->second);
  }

 private:
  std::map<std::string, double> rates_;
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);  // as the agent runs gRPC
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
