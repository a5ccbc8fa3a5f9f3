// Cost of one pass of the process count collector (tasks against pid_max)
// and of the process state collector, on this machine's /proc and on a generated tree of
// 2,000 processes; and the cost of running one command through the shell
// runner.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "collectors/context.h"
#include "collectors/process.h"
#include "host/command.h"
#include "log/log.h"

namespace {

constexpr int kProcesses = 2000;

// A /proc of kProcesses processes, two threads each, every fifth asleep in
// D and every hundredth a zombie; pids 2..10 are kernel threads.
class ProcessTree {
 public:
  ProcessTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "agent-bench-proc-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    const auto proc = root_ / "proc";
    std::filesystem::create_directories(proc / "sys/kernel");
    std::ofstream(proc / "sys/kernel/pid_max") << "4194304\n";
    for (int pid = 1; pid <= kProcesses; ++pid) {
      const auto dir = proc / std::to_string(pid);
      std::filesystem::create_directories(dir / "task");
      std::ofstream(dir / "task" / std::to_string(pid));
      std::ofstream(dir / "task" / std::to_string(pid + kProcesses * 10));
      const char state = pid % 100 == 0 ? 'Z' : pid % 5 == 0 ? 'D' : 'S';
      const int ppid = pid >= 2 && pid <= 10 ? 2 : 1;
      std::ofstream(dir / "status") << fmt::format(
          "Name:\tworker{}\nUmask:\t0022\nState:\t{} (x)\nTgid:\t{}\nNgid:\t0\nPid:\t{}\nPPid:\t{}\n"
          "TracerPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nFDSize:\t64\nVmRSS:\t 4000 kB\nThreads:\t2\n",
          pid, state, pid, pid, ppid);
    }
  }
  ~ProcessTree() { std::filesystem::remove_all(root_); }
  std::string root() const { return root_.string(); }

 private:
  std::filesystem::path root_;
};

const ProcessTree& Tree() {
  static const ProcessTree tree;
  return tree;
}

// Keeps the per-process debug lines out of the measurement.
void Quiet() { agent::log::SetLogLevel("ERROR"); }

// What the collectors of one host root are built from.
struct Parts {
  explicit Parts(std::string root) : histories(std::move(root)) {}
  agent::collectors::CollectorContext Context() {
    return {.host_root = histories.host_root, .gauges = gauges, .stats = stats, .histories = histories};
  }
  agent::metrics::GaugeRegistry gauges;
  agent::metrics::Statistics stats;
  agent::collectors::Histories histories;
};

template <typename C>
void CollectPasses(benchmark::State& state, const std::string& root) {
  Quiet();
  Parts parts(root);
  C collector(parts.Context());
  for (auto _ : state) benchmark::DoNotOptimize(collector.Collect());
}

void BM_ProcessStatusLiveHost(benchmark::State& state) {
  CollectPasses<agent::collectors::ProcessStatusCollector>(state, "/");
}
BENCHMARK(BM_ProcessStatusLiveHost)->Unit(benchmark::kMillisecond);

void BM_ProcessStatus2000(benchmark::State& state) {
  CollectPasses<agent::collectors::ProcessStatusCollector>(state, Tree().root());
}
BENCHMARK(BM_ProcessStatus2000)->Unit(benchmark::kMillisecond);

void BM_ProcessPercentLiveHost(benchmark::State& state) {
  CollectPasses<agent::collectors::ProcessPercentCollector>(state, "/");
}
BENCHMARK(BM_ProcessPercentLiveHost)->Unit(benchmark::kMillisecond);

void BM_ProcessPercent2000(benchmark::State& state) {
  CollectPasses<agent::collectors::ProcessPercentCollector>(state, Tree().root());
}
BENCHMARK(BM_ProcessPercent2000)->Unit(benchmark::kMillisecond);

// One "sh -c true": fork, exec, reap.
void BM_RunShellCommand(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(agent::host::RunShell("true", std::chrono::seconds(5)));
}
BENCHMARK(BM_RunShellCommand)->Unit(benchmark::kMillisecond);

// A real collector command with output to capture.
void BM_RunSocketSummaryCommand(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        agent::host::RunShell("ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'", std::chrono::seconds(5)));
  }
}
BENCHMARK(BM_RunSocketSummaryCommand)->Unit(benchmark::kMillisecond);

}  // namespace
