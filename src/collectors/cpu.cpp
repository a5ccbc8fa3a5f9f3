/*
 * Turns pairs of /proc/stat snapshots into CPU time shares. UpdateCpuStat reads a snapshot and
 * shifts it into a two-slot history under an exclusive lock; readers copy the two shared pointers
 * under a shared lock and compute without it. CpuCollector runs each CPU line through a table of
 * ratio functions and also counts the CPUs with high soft-interrupt shares. Nothing is reported
 * until two updates have succeeded.
 */
#include "collectors/cpu.h"

#include <cmath>
#include <utility>

#include "collectors/context.h"
#include "log/log.h"
#include "metrics/catalogue.h"

namespace agent::collectors {
namespace {

using host::CpuUsage;

// 100 * delta / ΔTotal, the differences taken modulo 2^64 like the counters.
double Percent(uint64_t delta, const CpuUsage& now, const CpuUsage& before) {
  // Unsigned subtraction gives the right difference even across a counter wrap. A delta of 5 ticks
  // out of 200 gives 2.5; a total that did not move divides by zero, which the collector filters
  // out with isfinite.
  return 100 * static_cast<double>(delta) / static_cast<double>(now.Total - before.Total);
}

using Ratio = double (*)(const CpuUsage&, const CpuUsage&);

// The reported shares, in the order of the values.
struct ShareKind {
  const metrics::Metric& metric;
  Ratio ratio;
};
// Collect walks this table by index and reports in this order. A new entry needs the array size
// raised, and kSoftIrqShare must keep pointing at the soft-interrupt row.
constexpr std::array<ShareKind, 10> kShares = {{
    {metrics::CpuUsage, UsagePercent},
    {metrics::CpuIoWait, IowaitPercent},
    {metrics::CpuIrq, IrqPercent},
    {metrics::CpuSoftIrq, SoftIrqPercent},
    {metrics::CpuIdle, IdlePercent},
    {metrics::CpuUser, UserPercent},
    {metrics::CpuNice, NicePercent},
    {metrics::CpuSystem, SystemPercent},
    {metrics::CpuSteal, StealPercent},
    {metrics::CpuGuest, GuestPercent},
}};
constexpr std::size_t kSoftIrqShare = 3;

nlohmann::ordered_json ProcStatJson(const host::ProcStat& stat) {
  nlohmann::ordered_json cpus = nlohmann::ordered_json::object();
  for (const auto& [name, cpu] : stat.Cpus) {
    cpus[name] = {
        {"User", cpu.User},     {"Nice", cpu.Nice},   {"System", cpu.System},   {"Idle", cpu.Idle},
        {"Iowait", cpu.Iowait}, {"Irq", cpu.Irq},     {"SoftIrq", cpu.SoftIrq}, {"Steal", cpu.Steal},
        {"Guest", cpu.Guest},   {"Total", cpu.Total},
    };
  }
  return {
      {"Cpus", std::move(cpus)},           {"Ctxt", stat.Ctxt},
      {"Processes", stat.Processes},       {"ProcsRunning", stat.ProcsRunning},
      {"ProcsBlocked", stat.ProcsBlocked},
  };
}

}  // namespace

double UsagePercent(const CpuUsage& now, const CpuUsage& before) {
  const auto delta_total = static_cast<double>(now.Total - before.Total);
  const auto delta_idle = static_cast<double>(now.Idle - before.Idle);
  // Everything but idle counts as used, iowait included: 200 ticks passed with 150 idle gives 25.
  return 100 * (delta_total - delta_idle) / delta_total;
}

double IdlePercent(const CpuUsage& now, const CpuUsage& before) { return Percent(now.Idle - before.Idle, now, before); }

double IowaitPercent(const CpuUsage& now, const CpuUsage& before) {
  // Without this check the unsigned difference would wrap to nearly 2^64 and the share would come
  // out absurdly large, yet finite, so the collector would report it.
  if (now.Iowait < before.Iowait) {
    log::WARN("[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than procStatHistory[1].Cpu.Iowait");
    return 0;
  }
  return Percent(now.Iowait - before.Iowait, now, before);
}

double IrqPercent(const CpuUsage& now, const CpuUsage& before) { return Percent(now.Irq - before.Irq, now, before); }

double SoftIrqPercent(const CpuUsage& now, const CpuUsage& before) {
  return Percent(now.SoftIrq - before.SoftIrq, now, before);
}

double UserPercent(const CpuUsage& now, const CpuUsage& before) { return Percent(now.User - before.User, now, before); }

double NicePercent(const CpuUsage& now, const CpuUsage& before) { return Percent(now.Nice - before.Nice, now, before); }

double SystemPercent(const CpuUsage& now, const CpuUsage& before) {
  return Percent(now.System - before.System, now, before);
}

double StealPercent(const CpuUsage& now, const CpuUsage& before) {
  return Percent(now.Steal - before.Steal, now, before);
}

double GuestPercent(const CpuUsage& now, const CpuUsage& before) {
  return Percent(now.Guest - before.Guest, now, before);
}

CpuHistory::CpuHistory(std::string root) : root_(std::move(root)) {}

std::expected<void, std::string> CpuHistory::UpdateCpuStat() {
  // The file is read and the snapshot built before the lock is taken, so readers never wait for
  // the read.
  auto snapshot = host::CurrentProcStat(root_);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto next = std::make_shared<host::ProcStat>(std::move(*snapshot));

  std::unique_lock lock(mu_);
  auto& [newest, previous] = history_;
  if (newest && previous) {
    // Readers may still hold the newest snapshot, so the one that takes
    // over a CPU's older entry is a copy, made when first needed.
    std::shared_ptr<host::ProcStat> shifted;
    for (auto& [name, entry] : next->Cpus) {
      const auto in_newest = newest->Cpus.find(name);
      const auto in_previous = previous->Cpus.find(name);
      // A CPU missing from either slot has no older pair to carry over, so its fresh entry stands.
      if (in_newest == newest->Cpus.end() || in_previous == previous->Cpus.end()) continue;
      // Example: previous has Total 900, newest 1000, and the fresh read is 1000 again. The new
      // snapshot then takes the 1000 entry and the shifted copy the 900 one, so the pair stays
      // 1000 and 900 after the shift instead of becoming 1000 and 1000.
      if (entry.Total != in_newest->second.Total) continue;
      entry = in_newest->second;
      if (!shifted) shifted = std::make_shared<host::ProcStat>(*newest);
      shifted->Cpus.find(name)->second = in_previous->second;
    }
    // Done only after the loop, because the lookups above still read the unchanged newest
    // snapshot.
    if (shifted) newest = std::move(shifted);
  }
  // The order matters: the old newest snapshot must move down before its slot is overwritten.
  previous = std::move(newest);
  newest = std::move(next);
  return {};
}

bool CpuHistory::CpuPrepared() const {
  std::shared_lock lock(mu_);
  return history_.newest && history_.previous;
}

ProcStats CpuHistory::GetProcStats() const {
  std::shared_lock lock(mu_);
  return history_;
}

CpuCollector::CpuCollector(const CollectorContext& ctx) : history_(ctx.histories.cpu), reporter_(ctx.gauges) {}

metrics::CollectResult CpuCollector::Collect() {
  // One consistent pair for the whole pass, so the shares of a CPU always
  // come from the same two snapshots.
  const auto [newest, previous] = history_.GetProcStats();
  if (!newest || !previous) return metrics::MetricValues{};

  metrics::MetricValues values;
  // Ten values for each CPU line plus the four host-wide counts.
  values.reserve(kShares.size() * newest->Cpus.size() + 4);
  int higher50 = 0, higher70 = 0, higher85 = 0, higher90 = 0;
  std::array<double, kShares.size()> shares{};
  for (const auto& [name, now] : newest->Cpus) {
    const auto before = previous->Cpus.find(name);
    // A CPU without an entry in the previous snapshot starts as not finite, which also keeps the
    // loop from dereferencing the end iterator.
    bool finite = before != previous->Cpus.end();
    for (std::size_t i = 0; finite && i < kShares.size(); ++i) {
      shares[i] = kShares[i].ratio(now, before->second);
      finite = std::isfinite(shares[i]);
    }
    // One bad share drops the whole CPU line, so it gives neither a partial set of values nor a
    // part in the counts below.
    if (!finite) {
      log::ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: {}, total: {} \n", name, now.Total);
      continue;
    }

    // The "cpu" line sums up all CPUs and would be counted as one more. The counts overlap: a
    // share of 88 raises those for 50, 70 and 85, but not the one for 90.
    if (name != "cpu") {
      const double soft_irq = shares[kSoftIrqShare];
      higher50 += soft_irq >= 50;
      higher70 += soft_irq >= 70;
      higher85 += soft_irq >= 85;
      higher90 += soft_irq >= 90;
    }

    auto cpu = reporter_.Of(values, {{"cpu", name}});
    for (std::size_t i = 0; i < kShares.size(); ++i) cpu.Add(kShares[i].metric, shares[i]);
  }
  auto host = reporter_.Of(values);
  host.Add(metrics::CpuSoftIrqHigher50, higher50);
  host.Add(metrics::CpuSoftIrqHigher70, higher70);
  host.Add(metrics::CpuSoftIrqHigher85, higher85);
  host.Add(metrics::CpuSoftIrqHigher90, higher90);
  return values;
}

nlohmann::ordered_json CpuHistory::ProcStatsJson() const {
  const auto [newest, previous] = GetProcStats();
  nlohmann::ordered_json slots = nlohmann::ordered_json::array();
  // An unfilled slot becomes null, so the array has two elements even before the first update.
  for (const auto& slot : {newest, previous}) slots.push_back(slot ? ProcStatJson(*slot) : nullptr);
  return slots;
}

}  // namespace agent::collectors
