// Throughput of the pipeline: values put on the receive queue until the
// backend stand-in on loopback has received all of them, in batches of 1000
// through the real transfer client. The stand-in runs in this process and
// records every request, so its work is part of the figure.
#include <stdlib.h>

#include <chrono>

#include <benchmark/benchmark.h>

#include "backend/grpc_cache.h"
#include "backend/transfer_client.h"
#include "backend_sim.h"
#include "config/config.h"
#include "pipeline/receive_data.h"

namespace {

using namespace agent;

class NoSpill final : public pipeline::SpillSink {
 public:
  void Store(const std::string&, std::span<const metrics::MetricValue>) override {}
};

metrics::MetricValue Value(int64_t i) {
  metrics::MetricValue v;
  v.set_metric("sys.host.cpu.usage");
  v.set_endpoint("127.0.0.1");
  v.set_tags("cpu=cpu" + std::to_string(i % 64));
  v.set_value(12.5);
  v.set_timestamp(1765800000 + i / 1000);
  v.set_metrictype("gauge");
  v.set_frequency(60);
  return v;
}

void BM_QueueToBackend(benchmark::State& state) {
  const int64_t values = state.range(0);
  sim::BackendSim backend;
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Ip = "127.0.0.1";
  cfg->Transfer.Addr = backend.address();
  cfg->Transfer.Timeout = 10;
  cfg->Package.Size = 1000;
  cfg->Log.Loglevel = "INFO";
  config::Publish(cfg);

  backend::GrpcCache pool(nullptr);
  metrics::Statistics stats;
  metrics::GaugeRegistry gauges;
  backend::TransferClient client(pool, nullptr, "0123456789", stats, gauges);
  NoSpill spill;
  // Room for a whole iteration: a queue that stays full makes the consumer
  // shed values, which is overload handling, not throughput.
  pipeline::ReceiveData rd(2 * values, client, spill, stats);
  rd.StartConsumer();

  // One batch before timing: the consumer starts after a pause of up to 9 s
  // and the first call dials the connection.
  size_t batches = 1;
  for (int64_t i = 0; i < 1000; ++i) rd.Put(Value(i));
  if (!backend.WaitForCalls("/tellurix3.Transfer/Update", batches, std::chrono::seconds(30))) {
    state.SkipWithError("the stand-in did not receive the first batch");
    return;
  }
  for (auto _ : state) {
    for (int64_t i = 0; i < values; ++i) rd.Put(Value(i));
    batches += static_cast<size_t>(values / 1000);
    if (!backend.WaitForCalls("/tellurix3.Transfer/Update", batches, std::chrono::minutes(2))) {
      state.SkipWithError("the stand-in did not receive every batch");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * values);
}
BENCHMARK(BM_QueueToBackend)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
