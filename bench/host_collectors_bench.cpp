// Cost of one pass of the file-system, disk I/O and network collectors on
// this machine's /proc, /sys and mounts, and of the file-system pass over a
// generated mounts table of 500 mounts with 20 patterns in each of the six
// lists (statfs answered by a stand-in, so the figure is the selection and
// value building alone).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cgroup/cgroup.h"
#include "collectors/context.h"
#include "collectors/diskio.h"
#include "collectors/filesystem.h"
#include "collectors/network.h"
#include "config/config.h"

namespace {

using namespace agent;

// What the collectors are built from, for the host under `root`.
struct Parts {
  explicit Parts(std::string root = "/") : histories(std::move(root)) {}
  collectors::CollectorContext Context() {
    return {.host_root = histories.host_root, .gauges = gauges, .stats = stats, .histories = histories};
  }
  metrics::GaugeRegistry gauges;
  metrics::Statistics stats;
  collectors::Histories histories;
};

// Each call starts from a fresh default GlobalConfig and fills it before handing it over, so lists
// set by one benchmark do not carry into the next.
void Publish(const std::function<void(config::GlobalConfig&)>& fill) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  fill(*cfg);
  config::Publish(std::move(cfg));
}

// A clock that moves one second per reading, so two samples make a pair.
base::Clock SteppingClock() {
  // The count sits behind a shared pointer so that copies of the returned clock advance together:
  // the first reading is 1700000000 s, the next 1700000001 s, however little real time passes
  // between them.
  auto second = std::make_shared<int64_t>(1'700'000'000);
  return [second] { return base::TimePoint(std::chrono::seconds((*second)++)); };
}

void BM_DfMetricsThisHost(benchmark::State& state) {
  Publish([](config::GlobalConfig& c) { c.Collector.Filesys.FileSystem.Whitelist = std::vector<std::string>{"."}; });
  Parts parts;
  collectors::DfCollector collector(parts.Context());
  std::size_t values = 0;
  for (auto _ : state) {
    auto result = collector.Collect();
    // An error result has no size to read, so a failed last pass shows as 0 values.
    values = result ? result->size() : 0;
    benchmark::DoNotOptimize(result);
  }
  state.counters["values"] = static_cast<double>(values);
}
BENCHMARK(BM_DfMetricsThisHost)->Unit(benchmark::kMicrosecond);

class MountsRoot {
 public:
  explicit MountsRoot(int mounts) {
    std::string pattern = (std::filesystem::temp_directory_path() / "agent-bench-df-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(root_ / "proc");
    std::ofstream out(root_ / "proc/mounts");
    for (int i = 0; i < mounts; ++i) {
      // The four kinds take turns, so 500 mounts give 125 of each. Mount 4, for example, is
      // /dev/sde4 on /data/disk4 as ext4, and mount 6 is server:/export/6 on /mnt/nfs6 as nfs4.
      switch (i % 4) {
        case 0:
          out << fmt::format("/dev/sd{}{} /data/disk{} ext4 rw,relatime 0 0\n", static_cast<char>('a' + i % 26), i, i);
          break;
        case 1: out << fmt::format("tmpfs /run/user/{} tmpfs rw,nosuid,nodev 0 0\n", i); break;
        case 2: out << fmt::format("server:/export/{} /mnt/nfs{} nfs4 rw,relatime 0 0\n", i, i); break;
        default: out << fmt::format("overlay /var/lib/docker/overlay2/{}/merged overlay rw 0 0\n", i); break;
      }
    }
  }
  ~MountsRoot() { std::filesystem::remove_all(root_); }
  std::string path() const { return root_.string(); }

 private:
  std::filesystem::path root_;
};

// The patterns are anchored and numbered 0 to 19, so the bare stem matches none of them: "tmpfs"
// gives ^tmpfs0$ to ^tmpfs19$, and a type of plain tmpfs fits none.
std::vector<std::string> Patterns(const std::string& stem) {
  std::vector<std::string> patterns;
  for (int i = 0; i < 20; ++i) patterns.push_back(fmt::format("^{}{}$", stem, i));
  return patterns;
}

void BM_DfMetrics500Mounts20Patterns(benchmark::State& state) {
  Publish([](config::GlobalConfig& c) {
    auto& fs = c.Collector.Filesys;
    fs.FileSystem.Whitelist = Patterns("nomatch");
    // Only this last of the twenty type patterns can match, so a search in list order goes through
    // nineteen misses first. It fits 250 of the 500 generated mounts, the ext4 and nfs4 ones.
    fs.FileSystem.Whitelist->back() = "^(ext4|nfs4)$";
    fs.FileSystem.Blacklist = Patterns("tmpfs");
    fs.MountDevice.Whitelist = Patterns("/dev/none");
    fs.MountDevice.Blacklist = Patterns("/dev/loop");
    fs.MountPoint.Whitelist = Patterns("/none");
    // The one blacklist that hits generated mounts: the nfs4 ones are numbered 2, 6, 10 and so on,
    // so ^/mnt/nfs0$ to ^/mnt/nfs19$ match five of them, 2, 6, 10, 14 and 18.
    fs.MountPoint.Blacklist = Patterns("/mnt/nfs");
  });
  // Declared first so that the directory is removed last, after the collector and its histories
  // are gone.
  MountsRoot root(500);
  Parts parts(root.path());
  collectors::DfCollector collector(parts.Context(), std::chrono::seconds(5), [](const std::string&) {
    // The answer ignores the path and never fails, so mounts that do not exist here can still
    // yield values. It describes 1000 blocks of 4096 bytes, 4096000 bytes in all, with 600 blocks
    // and 75 inodes in use.
    return std::expected<host::FsStats, std::string>(
        host::FsStats{.Blocks = 1000, .Bfree = 400, .Bavail = 300, .Files = 100, .Ffree = 25, .Frsize = 4096});
  });
  std::size_t values = 0;
  for (auto _ : state) {
    auto result = collector.Collect();
    values = result ? result->size() : 0;
    benchmark::DoNotOptimize(result);
  }
  state.counters["values"] = static_cast<double>(values);
}
BENCHMARK(BM_DfMetrics500Mounts20Patterns)->Unit(benchmark::kMicrosecond);

void BM_UpdateDiskStatsThisHost(benchmark::State& state) {
  host::KernelRelease release;
  cgroup::SetCGroupSwitch(release);
  // The history is kept across iterations, so from the second one on each sample follows an
  // earlier one.
  collectors::DiskHistory history;
  const auto clock = SteppingClock();
  for (auto _ : state) {
    if (!collectors::UpdateDiskStats("/", release, history, clock)) state.SkipWithError("sample failed");
  }
}
BENCHMARK(BM_UpdateDiskStatsThisHost)->Unit(benchmark::kMicrosecond);

void BM_IOStatsMetricsThisHost(benchmark::State& state) {
  Publish([](config::GlobalConfig& c) { c.Collector.Diskstats.DeviceName.Whitelist = std::vector<std::string>{"."}; });
  host::KernelRelease release;
  cgroup::SetCGroupSwitch(release);
  Parts parts;
  const auto clock = SteppingClock();
  // Two samples, one clock second apart, are taken before the timed loop. The loop adds none, so
  // each pass works on the same pair and the sampling cost stays out of the figure.
  for (int i = 0; i < 2; ++i) (void)collectors::UpdateDiskStats("/", release, parts.histories.disk, clock);
  collectors::IoCollector collector(parts.Context());
  std::size_t values = 0;
  for (auto _ : state) {
    auto result = collector.Collect();
    values = result ? result->size() : 0;
    benchmark::DoNotOptimize(result);
  }
  state.counters["values"] = static_cast<double>(values);
}
BENCHMARK(BM_IOStatsMetricsThisHost)->Unit(benchmark::kMicrosecond);

void BM_UpdateIfStatsThisHost(benchmark::State& state) {
  Publish([](config::GlobalConfig&) {});
  collectors::NetHistory history;
  const auto clock = SteppingClock();
  for (auto _ : state) {
    if (!collectors::UpdateIfStats("/", history, clock)) state.SkipWithError("sample failed");
  }
}
BENCHMARK(BM_UpdateIfStatsThisHost)->Unit(benchmark::kMicrosecond);

void BM_NetMetricsThisHost(benchmark::State& state) {
  Publish([](config::GlobalConfig&) {});
  Parts parts;
  const auto clock = SteppingClock();
  // The pair comes from the same root that Parts defaults to, and the stepping clock spares a real
  // one-second wait between the samples.
  for (int i = 0; i < 2; ++i) (void)collectors::UpdateIfStats("/", parts.histories.net, clock);
  collectors::NetCollector collector(parts.Context());
  std::size_t values = 0;
  for (auto _ : state) {
    auto result = collector.Collect();
    values = result ? result->size() : 0;
    benchmark::DoNotOptimize(result);
  }
  state.counters["values"] = static_cast<double>(values);
}
BENCHMARK(BM_NetMetricsThisHost)->Unit(benchmark::kMicrosecond);

}  // namespace
