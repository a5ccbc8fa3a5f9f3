// Cost of a logging call as the caller sees it: formatting, the rotation
// check and the hand-over to the writer task (the disk write happens in the
// writer, off the caller's path, until 1000 lines wait).
#include <filesystem>

#include <benchmark/benchmark.h>

#include "log/log.h"

namespace {

void BM_InfofToFile(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "agent-bench-log";
  agent::log::InitLogger(dir.string(), "bench_", ".log", 50, "INFO");
  for (auto _ : state) {
    agent::log::INFOF("[grpc][Update] sender to transfer: {} failed: {}", "127.0.0.1:18433",
                      "rpc error: code = Unavailable desc = connection refused");
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InfofToFile);

void BM_DebugBelowLevel(benchmark::State& state) {
  agent::log::SetLogLevel("INFO");
  for (auto _ : state) agent::log::DEBUGF("[cron][collect] items length is {}, func name: {}", 0, "Top");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugBelowLevel);

}  // namespace
