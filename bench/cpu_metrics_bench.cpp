// Cost of the CPU collector's pass over a two-snapshot history of a 64-CPU
// host (no file access: shares, gauges and the 654 values), of parsing such
// a /proc/stat, and of one history sample of this machine's real /proc/stat.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "collectors/context.h"
#include "collectors/cpu.h"
#include "host/proc_stat.h"

namespace {

constexpr int kCpus = 64;

// A /proc/stat of kCpus CPUs at `second` seconds of uptime, every CPU busy
// in a different proportion so that every line advances.
std::string GeneratedStat(int second) {
  std::string text;
  auto line = [&](const std::string& name, uint64_t scale, int cpu) {
    const uint64_t s = static_cast<uint64_t>(second) * scale;
    text += fmt::format("{} {} {} {} {} {} {} {} {} 0 0\n", name, s * static_cast<uint64_t>(10 + cpu % 7), s, s * 5,
                        s * static_cast<uint64_t>(70 - cpu % 7), s * 2, s, s * 3, 0);
  };
  line("cpu", kCpus, 0);
  for (int i = 0; i < kCpus; ++i) line(fmt::format("cpu{}", i), 1, i);
  text += "intr 114930548 113199788 3 0 5 263 0 4 0 1 0 0 0 0\nctxt 1990473\nbtime 1062191376\n";
  text += "processes 2915\nprocs_running 1\nprocs_blocked 0\nsoftirq 12121 0 1054 4 33 0 0 8043 0 1 2986\n";
  return text;
}

class StatRoot {
 public:
  StatRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "agent-bench-cpu-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(root_ / "proc");
  }
  ~StatRoot() { std::filesystem::remove_all(root_); }
  void Write(const std::string& text) const { std::ofstream(root_ / "proc/stat") << text; }
  std::string path() const { return root_.string(); }

 private:
  std::filesystem::path root_;
};

void BM_CpuMetrics64Cpus(benchmark::State& state) {
  StatRoot root;
  agent::metrics::GaugeRegistry gauges;
  agent::metrics::Statistics stats;
  agent::collectors::Histories histories(root.path());
  agent::collectors::CpuCollector collector({root.path(), gauges, stats, histories});
  for (int second : {100, 101}) {
    root.Write(GeneratedStat(second));
    if (!histories.cpu.UpdateCpuStat()) state.SkipWithError("sample failed");
  }
  std::size_t values = 0;
  for (auto _ : state) {
    auto result = collector.Collect();
    values = result->size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["values"] = static_cast<double>(values);
}
BENCHMARK(BM_CpuMetrics64Cpus);

void BM_ParseProcStat64Cpus(benchmark::State& state) {
  const std::string text = GeneratedStat(100);
  for (auto _ : state) benchmark::DoNotOptimize(agent::host::ParseProcStat(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseProcStat64Cpus);

void BM_UpdateCpuStatRealProc(benchmark::State& state) {
  agent::collectors::CpuHistory history("/");
  for (auto _ : state) {
    if (!history.UpdateCpuStat()) state.SkipWithError("reading /proc/stat failed");
  }
}
BENCHMARK(BM_UpdateCpuStatRealProc);

}  // namespace
