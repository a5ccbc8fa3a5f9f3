#include "metrics/mappers.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace agent::metrics {
namespace {

// A fake collector that reports its own name, so a test can tell which
// function ended up where.
Collector Reporting(const std::string& name) {
  return [name]() -> CollectResult { return MetricValues{NewMetricValue(name, kGauge, {}, 1)}; };
}

CollectorTable Table(std::initializer_list<const char*> names) {
  CollectorTable table;
  for (const char* n : names) table.emplace(n, Reporting(n));
  return table;
}

struct Group {
  std::vector<std::string> names;
  int64_t interval;
  bool operator==(const Group&) const = default;
};

std::vector<Group> Shape(const Mappers& mappers) {
  std::vector<Group> out;
  for (const auto& g : mappers) {
    Group s{{}, g.Interval};
    for (const auto& f : g.Fs) {
      s.names.push_back(f.Name);
      // The function is the one registered under that name.
      auto got = f.Fn();
      EXPECT_TRUE(got && got->size() == 1 && "agent/funcs." + got->front().metric() == f.Name) << f.Name;
    }
    out.push_back(std::move(s));
  }
  return out;
}

void PrintTo(const Group& g, std::ostream* os) {
  *os << "{";
  for (const auto& n : g.names) *os << n << " ";
  *os << g.interval << "}";
}

TEST(BuildMappers, AllGroupsInOrderWithTheirPeriodKeys) {
  config::GlobalConfig cfg;
  cfg.Transfer.Interval = 30;
  cfg.Interval.Diskio = 35;
  cfg.Interval.Load = 25;
  cfg.Interval.Mem = 20;
  cfg.Interval.Cpu = 0;  // 0 or less: 60
  cfg.Interval.Net = -5;
  cfg.Interval.Agent = 45;
  const auto all =
      Table({"PortMetrics", "ProcessMetricsSafe", "ProcessStatus", "IOStatsMetrics", "Top", "SocketStatSummaryMetrics",
             "LoadAvgMetrics", "MemMetrics", "CpuMetrics", "NetMetrics", "DfMetrics", "AgentMetrics", "ProcessPercent",
             "AgentAddrResolution", "AgentRetry", "FilledDataMetrics", "KernelLog", "OpenFileNum"});
  const std::vector<Group> want{
      {{"agent/funcs.PortMetrics", "agent/funcs.ProcessMetricsSafe", "agent/funcs.ProcessStatus"}, 30},
      {{"agent/funcs.IOStatsMetrics"}, 35},
      {{"agent/funcs.Top", "agent/funcs.SocketStatSummaryMetrics"}, 30},
      {{"agent/funcs.LoadAvgMetrics"}, 25},
      {{"agent/funcs.MemMetrics"}, 20},
      {{"agent/funcs.CpuMetrics"}, 60},
      {{"agent/funcs.NetMetrics"}, 60},
      {{"agent/funcs.DfMetrics"}, 30},
      {{"agent/funcs.AgentMetrics"}, 45},
      {{"agent/funcs.ProcessPercent"}, 30},
      {{"agent/funcs.AgentAddrResolution"}, 30},
      {{"agent/funcs.AgentRetry"}, 30},
      {{"agent/funcs.FilledDataMetrics"}, 30},
      {{"agent/funcs.KernelLog"}, 30},
      {{"agent/funcs.OpenFileNum"}, 30},
  };
  EXPECT_EQ(Shape(BuildMappers(cfg, all)), want);

  cfg.Transfer.Interval = 0;
  cfg.Interval = {};
  for (const auto& g : BuildMappers(cfg, all)) EXPECT_EQ(g.Interval, 60) << g.Fs.front().Name;
}

TEST(BuildMappers, KeepsOnlyExistingCollectorsAndDropsEmptyGroups) {
  config::GlobalConfig cfg;
  cfg.Transfer.Interval = 10;
  cfg.Interval.Cpu = 15;
  cfg.Interval.Mem = 20;
  cfg.Interval.Load = 25;
  // Unknown names are ignored; a partly present group keeps its calling order.
  const auto some = Table({"CpuMetrics", "MemMetrics", "LoadAvgMetrics", "ProcessStatus", "PortMetrics", "Bogus"});
  const std::vector<Group> want{
      {{"agent/funcs.PortMetrics", "agent/funcs.ProcessStatus"}, 10},
      {{"agent/funcs.LoadAvgMetrics"}, 25},
      {{"agent/funcs.MemMetrics"}, 20},
      {{"agent/funcs.CpuMetrics"}, 15},
  };
  EXPECT_EQ(Shape(BuildMappers(cfg, some)), want);
  EXPECT_TRUE(BuildMappers(cfg, {}).empty());
}

TEST(GetFunctionName, LastNonEmptyPieceBetweenSeparators) {
  struct Case {
    const char* name;
    const char* separators;
    const char* want;
  } cases[] = {
      {"agent/funcs.CpuMetrics", "", "agent/funcs.CpuMetrics"},
      {"agent/funcs.CpuMetrics", ".", "CpuMetrics"},
      {"agent/funcs.CpuMetrics", "/", "funcs.CpuMetrics"},
      {"agent/funcs.CpuMetrics", "/.", "CpuMetrics"},
      {"agent/funcs.", ".", "agent/funcs"},
      {"agent/funcs..", "./", "funcs"},
      {"CpuMetrics", ".", "CpuMetrics"},
      {"...", ".", ""},
      {"", "", ""},
      {"", ".", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetFunctionName(c.name, c.separators), c.want) << c.name << " / " << c.separators;
  }
}

}  // namespace
}  // namespace agent::metrics
