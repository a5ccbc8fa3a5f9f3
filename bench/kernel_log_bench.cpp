// Lines per second through the kernel-log watch: the parse, a list of 20
// keyword rules and the record rewrite per kernel line, for kernel lines that
// match no rule (every rule is tried), kernel lines that match the last rule,
// and lines of other facilities (split only). The follow variant reads a
// prepared file of lines through the inotify follower as well.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "collectors/kernel_log_watch.h"
#include "log/log.h"

namespace {

using agent::collectors::KernelLogAlarm;
using agent::collectors::KernelLogWatch;
using agent::collectors::KlogConf;
using agent::collectors::KlogRules;

class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "agent-bench-klog-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    agent::log::InitLogger((path_ / "log").string(), "bench_", ".log", 50, "INFO");
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::vector<KlogConf> TwentyRules() {
  const char* names[] = {"Out of memory",
                         "EXT4-fs error",
                         "I/O error",
                         "Call Trace",
                         "soft lockup",
                         "hung_task",
                         "segfault at [0-9a-f]+",
                         "Machine check|MCE",
                         "NMI watchdog",
                         "BUG: unable to handle",
                         "XFS \\(\\w+\\): .*error",
                         "blk_update_request",
                         "nf_conntrack: table full",
                         "page allocation failure",
                         "Memory cgroup out of memory",
                         "Kernel panic",
                         "EDAC .* error",
                         "task .* blocked for more than \\d+ seconds",
                         "Link is Down",
                         "Hardware Error"};
  std::vector<KlogConf> rules;
  int64_t id = 0;
  for (const char* name : names) rules.push_back({++id, name, "", fmt::format("rule{}", id)});
  return rules;
}

constexpr const char* kNoMatch =
    "Dec 14 17:45:01 web1 kernel: [1234.567890] usb 1-1: new high-speed USB device number 2 using xhci_hcd";
constexpr const char* kLastRule =
    "Dec 14 17:45:01 web1 kernel: [1234.567890] {ACPI Error} [Hardware Error]: Machine check events logged";
constexpr const char* kOther = "Dec 14 17:45:01 web1 sshd[4242]: Accepted publickey for root from 127.0.0.1 port 5";

void HandleLines(benchmark::State& state, const char* line) {
  BenchDir dir;
  KlogRules rules;
  rules.Replace(TwentyRules());
  KernelLogAlarm alarm;
  std::ofstream(dir.path() / "messages") << "";
  KernelLogWatch watch(dir.path() / "messages", dir.path() / "kernel.record", rules, alarm);
  uint64_t number = 0;
  for (auto _ : state) {
    watch.Handle({line, ++number, true});
    if (number % 4096 == 0) benchmark::DoNotOptimize(alarm.Take());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WatchKernelLineNoMatch(benchmark::State& state) { HandleLines(state, kNoMatch); }
void BM_WatchKernelLineLastRule(benchmark::State& state) { HandleLines(state, kLastRule); }
void BM_WatchOtherLine(benchmark::State& state) { HandleLines(state, kOther); }

// A file of 100000 lines (one in ten from the kernel) followed from its start.
void BM_FollowFile(benchmark::State& state) {
  BenchDir dir;
  constexpr int kLines = 100000;
  const auto messages = dir.path() / "messages";
  {
    std::ofstream out(messages);
    for (int i = 0; i < kLines; ++i) out << (i % 10 == 0 ? kNoMatch : kOther) << '\n';
  }
  KlogRules rules;
  rules.Replace(TwentyRules());
  KernelLogAlarm alarm;
  for (auto _ : state) {
    std::filesystem::remove(dir.path() / "kernel.record");
    KernelLogWatch watch(messages, dir.path() / "kernel.record", rules, alarm);
    agent::host::TailFollower follower(messages);
    std::stop_source stop;
    uint64_t seen = 0;
    auto done = follower.Follow(stop.get_token(), [&](const agent::host::TailLine& line) {
      // Reported as a reopen so that no line is skipped.
      watch.Handle({line.text, line.number, true});
      if (++seen == kLines) stop.request_stop();
    });
    if (!done) state.SkipWithError(done.error().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

BENCHMARK(BM_WatchKernelLineNoMatch);
BENCHMARK(BM_WatchKernelLineLastRule);
BENCHMARK(BM_WatchOtherLine);
BENCHMARK(BM_FollowFile)->Unit(benchmark::kMillisecond);

}  // namespace
