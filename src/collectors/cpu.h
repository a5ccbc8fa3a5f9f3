// CPU time shares per CPU line, from the last two samples of /proc/stat.
//
// The history sampler calls CpuHistory::UpdateCpuStat once a second; the
// collector turns the two newest snapshots into percentages without touching
// any file, so the values reported are the shares over the last sampling
// second.
//
// Snapshots are immutable once in the history: readers get shared pointers
// to them and may keep using them after the lock is released.
#pragma once

#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/proc_stat.h"
#include "metrics/collector.h"
#include "metrics/reporter.h"

namespace agent::collectors {

struct CollectorContext;

// The ten shares of one CPU line between two snapshots, in percent of the
// ticks that passed (ΔTotal). A ΔTotal of 0 gives NaN or an infinity.
double UsagePercent(const host::CpuUsage& now, const host::CpuUsage& before);
double IdlePercent(const host::CpuUsage& now, const host::CpuUsage& before);
// 0, with a warning, when the counter went backwards (the kernel's iowait
// accounting can).
double IowaitPercent(const host::CpuUsage& now, const host::CpuUsage& before);
double IrqPercent(const host::CpuUsage& now, const host::CpuUsage& before);
double SoftIrqPercent(const host::CpuUsage& now, const host::CpuUsage& before);
double UserPercent(const host::CpuUsage& now, const host::CpuUsage& before);
double NicePercent(const host::CpuUsage& now, const host::CpuUsage& before);
double SystemPercent(const host::CpuUsage& now, const host::CpuUsage& before);
double StealPercent(const host::CpuUsage& now, const host::CpuUsage& before);
double GuestPercent(const host::CpuUsage& now, const host::CpuUsage& before);

// The two history slots, newest first; null until filled.
struct ProcStats {
  std::shared_ptr<const host::ProcStat> newest;
  std::shared_ptr<const host::ProcStat> previous;
};

class CpuHistory {
 public:
  // Reads <root>/proc/stat.
  explicit CpuHistory(std::string root);
  CpuHistory(const CpuHistory&) = delete;
  CpuHistory& operator=(const CpuHistory&) = delete;

  // Takes a snapshot and shifts it into the history; on a read failure the
  // history stays as it was. A CPU line whose Total has not moved since the
  // newest snapshot keeps the pair of entries it had, so it goes on
  // reporting its last shares instead of a 0/0.
  [[nodiscard]] std::expected<void, std::string> UpdateCpuStat();

  // True once both slots hold a snapshot.
  bool CpuPrepared() const;

  ProcStats GetProcStats() const;

  // The two slots as the cache route shows them: [newest, previous], each
  // null or {"Cpus": {...}, "Ctxt", "Processes", "ProcsRunning",
  // "ProcsBlocked"}.
  nlohmann::ordered_json ProcStatsJson() const;

 private:
  const std::string root_;

  mutable std::shared_mutex mu_;
  ProcStats history_;  // guarded by mu_
};

class CpuCollector final : public metrics::Collector {
 public:
  explicit CpuCollector(const CollectorContext& ctx);

  std::string_view Name() const override { return "CpuMetrics"; }

  // Ten values per CPU line that has an entry in both snapshots of the CPU
  // history, tagged "cpu=<line>" (usage, iowait, irq, softirq, idle, user,
  // nice, system, steal, guest), then the four counts of CPUs (the "cpu"
  // line excluded) with a soft-interrupt share of at least 50, 70, 85 and 90
  // percent. Sets the CPU gauges on the way. Empty until two snapshots exist.
  metrics::CollectResult Collect() override;

 private:
  const CpuHistory& history_;
  metrics::Reporter reporter_;
};

}  // namespace agent::collectors
