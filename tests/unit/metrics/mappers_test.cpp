/*
 * Checks how BuildMappers joins a table of named groups with a list of built collectors: the table
 * sets the order of the groups and of the names in each, the config supplies the periods, and a
 * disagreement between the two lists comes back as an error string. Shape reduces the result to
 * plain Group values, so a whole layout compares in one assertion, and verifies on the way that
 * entries point at the collector whose name they carry. One test runs on the real factory's
 * collectors, the others on fakes and small tables.
 */
#include "metrics/mappers.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "collectors/context.h"
#include "collectors/factory.h"
#include "support/fake_collector.h"

namespace agent::metrics {
namespace {

using Collectors = std::vector<std::unique_ptr<Collector>>;

// Fakes that report their own name, so a test can tell which collector
// ended up where.
Collectors Fakes(std::initializer_list<const char*> names) {
  Collectors out;
  for (const char* n : names) {
    // The lambda holds its own std::string, so a later Collect does not depend on the caller's
    // pointer.
    out.push_back(std::make_unique<testing::FakeCollector>(
        n, [name = std::string(n)]() -> CollectResult { return MetricValues{NewMetricValue(name, kGauge, {}, 1)}; }));
  }
  return out;
}

struct Group {
  std::vector<std::string> names;
  int64_t interval;
  bool operator==(const Group&) const = default;
};

// Follows the Instance pointers, so the collectors given to BuildMappers must still be alive here.
std::vector<Group> Shape(const Mappers& mappers) {
  std::vector<Group> out;
  for (const auto& g : mappers) {
    Group s{{}, g.Interval};
    for (const auto& f : g.Fs) {
      s.names.push_back(f.Name);
      // Bound to the collector of that name.
      EXPECT_EQ("agent/funcs." + std::string(f.Instance->Name()), f.Name);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; names a and
// b with interval 30 print as {a b 30}.
void PrintTo(const Group& g, std::ostream* os) {
  *os << "{";
  for (const auto& n : g.names) *os << n << " ";
  *os << g.interval << "}";
}

TEST(BuildMappers, TheFactorysCollectorsFillTheGroupTableInOrder) {
  config::GlobalConfig cfg;
  // The groups expected at 30 below take this value; the other settings all differ, so a group
  // tied to the wrong key would show.
  cfg.Transfer.Interval = 30;
  cfg.Interval.Load = 25;
  cfg.Interval.Mem = 20;
  cfg.Interval.Cpu = 0;  // 0 or less: 60
  cfg.Interval.Diskio = 40;
  cfg.Interval.Net = 45;
  cfg.Interval.Agent = 15;
  Statistics stats;
  GaugeRegistry gauges;
  collectors::Histories histories(AGENT_FIXTURES_DIR "/proc/normal");
  const auto built = collectors::BuildCollectors({AGENT_FIXTURES_DIR "/proc/normal", gauges, stats, histories});
  const auto mappers = BuildMappers(cfg, built);
  ASSERT_TRUE(mappers.has_value()) << mappers.error();
  const std::vector<Group> want{
      {{"agent/funcs.PortMetrics", "agent/funcs.ProcessMetricsSafe", "agent/funcs.ProcessStatus"}, 30},
      {{"agent/funcs.IOStatsMetrics"}, 40},
      {{"agent/funcs.Top", "agent/funcs.SocketStatSummaryMetrics"}, 30},
      {{"agent/funcs.LoadAvgMetrics"}, 25},
      {{"agent/funcs.MemMetrics"}, 20},
      {{"agent/funcs.CpuMetrics"}, 60},
      {{"agent/funcs.NetMetrics"}, 45},
      {{"agent/funcs.DfMetrics"}, 30},
      {{"agent/funcs.AgentMetrics"}, 15},
      {{"agent/funcs.ProcessPercent"}, 30},
      {{"agent/funcs.AgentAddrResolution"}, 30},
      {{"agent/funcs.AgentRetry"}, 30},
      {{"agent/funcs.FilledDataMetrics"}, 30},
      {{"agent/funcs.KernelLog"}, 30},
      {{"agent/funcs.OpenFileNum"}, 30},
  };
  EXPECT_EQ(Shape(*mappers), want);

  cfg.Interval = {};
  // The fallback to 60 must also hold for groups that use the transfer period, not just for Cpu as
  // above.
  cfg.Transfer.Interval = 0;
  const auto defaults = BuildMappers(cfg, built);
  ASSERT_TRUE(defaults.has_value());
  for (const auto& g : *defaults) EXPECT_EQ(g.Interval, 60) << g.Fs.front().Name;
}

// The table stores a function rather than a number, so the period is read from whichever config
// BuildMappers is given.
int64_t Transfer(const config::GlobalConfig& c) { return c.Transfer.Interval; }
int64_t Cpu(const config::GlobalConfig& c) { return c.Interval.Cpu; }

TEST(BuildMappers, GroupsKeepTheirCallingOrderAndPeriodKey) {
  config::GlobalConfig cfg;
  cfg.Transfer.Interval = 10;
  cfg.Interval.Cpu = 15;
  const CollectorGroup table[] = {{{"PortMetrics", "ProcessMetricsSafe", "ProcessStatus"}, Transfer},
                                  {{"CpuMetrics"}, Cpu}};
  // Listed in another order than the table, so the expected layout can only come from the table.
  const auto built = Fakes({"CpuMetrics", "ProcessStatus", "PortMetrics", "ProcessMetricsSafe"});
  const std::vector<Group> want{
      {{"agent/funcs.PortMetrics", "agent/funcs.ProcessMetricsSafe", "agent/funcs.ProcessStatus"}, 10},
      {{"agent/funcs.CpuMetrics"}, 15},
  };
  EXPECT_EQ(Shape(BuildMappers(cfg, built, table).value()), want);
  // An empty table with no collectors is a valid, empty result, not an error.
  EXPECT_TRUE(BuildMappers(cfg, Collectors{}, {}).value().empty());
}

TEST(BuildMappers, TableAndCollectorsMustAgree) {
  const CollectorGroup table[] = {{{"LoadAvgMetrics"}, Transfer}, {{"MemMetrics", "CpuMetrics"}, Cpu}};
  struct Case {
    const char* what;
    std::vector<CollectorGroup> table;
    Collectors collectors;
    const char* error;
  };
  // Names must match one to one, with no repeats on either side. The misspelt CpuMetric also
  // leaves CpuMetrics unused, yet the expected message is about the unknown name, so that check is
  // reported first.
  Case cases[] = {
      {"a misspelt name in the table",
       {{{"LoadAvgMetrics"}, Transfer}, {{"MemMetrics", "CpuMetric"}, Cpu}},
       Fakes({"LoadAvgMetrics", "MemMetrics", "CpuMetrics"}),
       "unknown collector CpuMetric in the collector groups"},
      {"a collector the table does not name",
       {std::begin(table), std::end(table)},
       Fakes({"LoadAvgMetrics", "MemMetrics", "CpuMetrics", "NetMetrics"}),
       "collector NetMetrics is in no collector group"},
      {"a name without a collector",
       {std::begin(table), std::end(table)},
       Fakes({"LoadAvgMetrics", "CpuMetrics"}),
       "unknown collector MemMetrics in the collector groups"},
      {"a collector built twice",
       {std::begin(table), std::end(table)},
       Fakes({"LoadAvgMetrics", "MemMetrics", "CpuMetrics", "MemMetrics"}),
       "collector MemMetrics is built twice"},
      {"a name in two groups",
       {{{"LoadAvgMetrics", "CpuMetrics"}, Transfer}, {{"MemMetrics", "CpuMetrics"}, Cpu}},
       Fakes({"LoadAvgMetrics", "MemMetrics", "CpuMetrics"}),
       "collector CpuMetrics is named twice in the collector groups"},
  };
  for (const auto& c : cases) {
    const auto built = BuildMappers(config::GlobalConfig{}, c.collectors, c.table);
    ASSERT_FALSE(built.has_value()) << c.what;
    EXPECT_EQ(built.error(), c.error) << c.what;
  }
  // The control case: the same table with exactly its three collectors, in another order, is
  // accepted.
  EXPECT_TRUE(BuildMappers(config::GlobalConfig{}, Fakes({"CpuMetrics", "MemMetrics", "LoadAvgMetrics"}), table));
}

}  // namespace
}  // namespace agent::metrics
