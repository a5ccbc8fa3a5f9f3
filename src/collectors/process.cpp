/*
 * Reads the process table under the host root for three collectors. Two are stateless scans that
 * turn into a few totals; the third walks the monitored list, matches its names against one pid
 * listing and reports the liveness and cost of the matches. That third one keeps state between
 * passes: the sleep guard, which decides the pid in the tags, and the gauge series it set last,
 * which it needs to remove stale ones. CPU figures are not measured here but taken from the
 * history that the samplers fill.
 */
#include "collectors/process.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "collectors/process_scan.h"
#include "host/meminfo.h"
#include "host/process.h"
#include "log/log.h"
#include "metrics/catalogue.h"

namespace agent::collectors {
namespace {

void LogCollectFailure(std::string_view metric, const std::string& error) {
  log::ERRORF("[funcs][ProcessMetricsSafe] collect {} failed, err: {}\n", metric, error);
}

std::string ListText(const std::vector<tellurix3::MonitorProcess>& targets) {
  std::string text;
  for (const auto& target : targets) text += (text.empty() ? "" : " ") + target.ShortDebugString();
  return "[" + text + "]";
}

}  // namespace

metrics::CollectResult ProcessPercentCollector::Collect() {
  const auto share = ProcessPercentThread(root_);
  if (!share) return std::unexpected("[funcs][ProcessPercent] get process percent failed: " + share.error());
  return metrics::MetricValues{metrics::NewGaugeValue(metrics::ProcCountUsedPercent, share->UsedPercent),
                               metrics::NewGaugeValue(metrics::ProcTotalCount, share->Count)};
}

metrics::CollectResult ProcessStatusCollector::Collect() {
  const auto counts = CountProcessStates(root_);
  if (!counts)
    return std::unexpected(fmt::format("[ProcessStatus] get all process info failed, err: {}", counts.error()));
  // Pointers let the table refer to the catalogue entries without copying them; its order is the
  // order of the reported values.
  static constexpr std::array<std::pair<char, const metrics::Metric*>, 4> kStates{{
      {'R', &metrics::ProcCountStatusR},
      {'D', &metrics::ProcCountStatusD},
      {'S', &metrics::ProcCountStatusS},
      {'Z', &metrics::ProcCountStatusZ},
  }};
  metrics::MetricValues values;
  for (const auto& [letter, metric] : kStates) {
    // States without a process are absent from the map, so a miss is reported as 0 instead of
    // being skipped.
    const auto it = counts->find(letter);
    values.push_back(metrics::NewGaugeValue(*metric, it == counts->end() ? 0 : it->second));
  }
  return values;
}

ProcessMetricsSafeCollector::ProcessMetricsSafeCollector(const CollectorContext& ctx, base::Timer& timer)
    : root_(ctx.host_root),
      histories_(ctx.histories),
      alive_(ctx.gauges.FamilyOf(metrics::ProcAlive)),
      guard_(ctx.histories.clock, timer) {}

// Sets the current pids first, then removes those set last time but not now. With last {10, 11}
// and pids {11, 12}, 11 and 12 are set and 10 is removed. The empty pid of a pass without matches
// is handled the same way, so it disappears once a real pid matches.
void ProcessMetricsSafeCollector::SetAlive(const std::string& name, std::set<std::string> pids, double value) {
  for (const auto& pid : pids) alive_.Add({{"process", name}, {"pid", pid}}).Set(value);
  auto& last = alive_series_[name];
  for (const auto& pid : last) {
    // Add with the same labels gives the series that Remove needs a pointer to.
    if (!pids.contains(pid)) alive_.Remove(&alive_.Add({{"process", name}, {"pid", pid}}));
  }
  // Must come last: the loop above still compares against `pids`, and the next pass compares
  // against what is stored here.
  last = std::move(pids);
}

metrics::CollectResult ProcessMetricsSafeCollector::Collect() {
  log::INFO("[ProcessMetricsSafe] start");
  metrics::MetricValues values;
  const auto pids = host::ListPids(root_);
  if (!pids) {
    log::ERRORF("[ProcessMetricsSafe] get all process info failed, err: {}", pids.error());
    // Returns an empty list as a success and leaves the gauges as the previous pass set them.
    return values;
  }
  const auto targets = histories_.monitored.Snapshot();
  log::INFO("MonitorProcesses", ListText(targets->Processes));

  std::set<std::string> monitored;
  for (const auto& target : targets->Processes) monitored.insert(target.processname());
  // Drops the series of names no longer monitored. SetAlive cannot do this, as it is not called
  // for a name that has left the list. The iterator advances either by ++ or by what erase
  // returns, since erasing invalidates the old one.
  for (auto it = alive_series_.begin(); it != alive_series_.end();) {
    if (monitored.contains(it->first)) {
      ++it;
      continue;
    }
    for (const auto& pid : it->second) alive_.Remove(&alive_.Add({{"process", it->first}, {"pid", pid}}));
    it = alive_series_.erase(it);
  }

  // Boot time, memory total and tick rate are read once and shared by all targets; a failure here
  // costs the values that depend on it, not the whole pass.
  const auto boot_time = host::ReadBootTime(root_);
  const auto mem = host::MemInfo(root_);
  const int64_t ticks = host::TicksPerSecond();
  for (const auto& target : targets->Processes) {
    const std::string& name = target.processname();
    log::INFO("monitorProcess", target.ShortDebugString());
    const auto matches = FindMonitoredPids(root_, *pids, name, target.processtype());
    if (!matches) {
      log::ERRORF("[funcs][getInfoByProcName] failed: {}\n", matches.error());
      // Skips the guard and SetAlive too, so a failed match leaves the name's gauges unchanged
      // instead of showing it as down.
      continue;
    }
    // Called even without matches, because the value 0 below needs its AliveTag. PidTags runs
    // parallel to `matches`, which is why the loop goes by index.
    const GuardedPass pass = guard_.Pass(name, target.processtype(), *matches);
    if (matches->empty()) {
      values.push_back(metrics::NewGaugeValue(metrics::ProcAlive, 0, pass.AliveTag));
      SetAlive(name, {""}, 0);
      log::INFOF("[funcs][ProcessMetricsSafe] get process bytes empty: {}\n", name);
      continue;
    }
    values.push_back(metrics::NewGaugeValue(metrics::ProcAlive, 1, pass.AliveTag));
    const int64_t now = base::UnixSecondsOf(histories_.clock());
    std::set<std::string> alive_pids;
    for (std::size_t i = 0; i < matches->size(); ++i) {
      const int32_t pid = (*matches)[i];
      const std::string& tag = pass.PidTags[i];
      if (auto files = host::CountOpenFiles(root_, pid)) {
        values.push_back(metrics::NewGaugeValue(metrics::ProcOpenFile, static_cast<double>(*files), tag));
      } else {
        LogCollectFailure(metrics::ProcOpenFile.Name, files.error());
      }
      const auto stat = host::ReadPidStat(root_, pid);
      if (stat && boot_time) {
        // Creation time is in milliseconds and `now` in seconds. With now = 1700000100 and
        // created_ms = 1700000040500 the division truncates to 1700000040, and the elapsed time is
        // 60.
        const int64_t created_ms = host::CreateTimeMs(*stat, *boot_time, ticks);
        values.push_back(metrics::NewGaugeValue(metrics::ProcETime, static_cast<double>(now - created_ms / 1000), tag));
      } else {
        LogCollectFailure(metrics::ProcETime.Name, stat ? boot_time.error() : stat.error());
      }
      if (auto cpu = histories_.process_cpu.Get(pid)) {
        values.push_back(metrics::NewGaugeValue(metrics::ProcCpuUsage, *cpu, tag));
      } else {
        LogCollectFailure(metrics::ProcCpuUsage.Name, cpu.error());
      }
      const auto rss = host::ReadRssBytes(root_, pid);
      // The MemTotal test also guards the division below.
      if (rss && mem && mem->MemTotal > 0) {
        // MemTotal counts KiB, hence the 1024. An RSS of 536870912 bytes with a MemTotal of
        // 8388608 gives 100 * 536870912 / 8589934592 = 6.25.
        const auto share =
            static_cast<float>(100.0 * static_cast<double>(*rss) / static_cast<double>(mem->MemTotal * 1024));
        values.push_back(metrics::NewGaugeValue(metrics::ProcMemUsage, static_cast<double>(share), tag));
      } else {
        // Names the first cause in the order of the condition above; "no MemTotal" remains when
        // both reads worked.
        LogCollectFailure(metrics::ProcMemUsage.Name, !rss ? rss.error() : !mem ? mem.error() : "no MemTotal");
      }
      if (rss) {
        values.push_back(metrics::NewGaugeValue(metrics::ProcMemRss, static_cast<double>(*rss), tag));
      } else {
        LogCollectFailure(metrics::ProcMemRss.Name, rss.error());
      }
      // Rests on the match alone: a pid whose reads failed above still reports 1.
      values.push_back(metrics::NewGaugeValue(metrics::ProcAlive, 1, tag));
      alive_pids.insert(std::to_string(pid));
    }
    SetAlive(name, std::move(alive_pids), 1);
  }
  log::INFO("[ProcessMetricsSafe] end");
  return values;
}

}  // namespace agent::collectors
