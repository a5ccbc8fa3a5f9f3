// Cost of one pass of every collector the factory builds, on this machine's
// /proc, /sys and mounts, after each history has taken two samples a second
// apart (so the collectors that report differences have a pair to work on).
// Every file-system and disk is selected. One benchmark per collector,
// named after it; "values" is the number of values of the last pass.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "cgroup/cgroup.h"
#include "collectors/context.h"
#include "collectors/factory.h"
#include "config/config.h"
#include "log/log.h"

namespace {

using namespace agent;

struct Parts {
  Parts() : histories("/") {}
  collectors::CollectorContext Context() {
    return {.host_root = histories.host_root, .gauges = gauges, .stats = stats, .histories = histories};
  }
  metrics::GaugeRegistry gauges;
  metrics::Statistics stats;
  collectors::Histories histories;
};

void OnePass(benchmark::State& state, metrics::Collector* collector) {
  std::size_t values = 0;
  for (auto _ : state) {
    auto result = collector->Collect();
    values = result ? result->size() : 0;
    benchmark::DoNotOptimize(result);
  }
  state.counters["values"] = static_cast<double>(values);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Collector.Filesys.FileSystem.Whitelist = std::vector<std::string>{"."};
  cfg->Collector.Diskstats.DeviceName.Whitelist = std::vector<std::string>{"."};
  config::Publish(cfg);
  log::SetLogLevel("ERROR");

  Parts parts;
  cgroup::SetCGroupSwitch(parts.histories.release);
  auto samplers = parts.histories.Samplers();
  for (auto& sampler : samplers) sampler.sample({});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto& sampler : samplers) sampler.sample({});

  const auto collectors = collectors::BuildCollectors(parts.Context());
  for (const auto& collector : collectors) {
    benchmark::RegisterBenchmark(("BM_Collect/" + std::string(collector->Name())).c_str(), OnePass, collector.get())
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
