/*
 * Runs the memory collector over meminfo texts and checks the eight values it returns and the four
 * gauges it sets. Each Fixture has its own gauge registry, so what one test registers cannot show
 * up in another. Values reduces a result to its numbers, and MemFamilies and FamilyNames cut the
 * registry down to the memory families. The table test gives each text a new root and collector,
 * while the last test keeps one collector and changes the file under it, because it is about what
 * persists between collections.
 */
#include "collectors/memory.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "support/fixture_paths.h"
#include "support/temp_dir.h"

namespace agent::collectors {
namespace {

using testing::kProcFixtures;

// Listed in the order in which Collect returns them, since the test compares by index. The
// percents have free before used, the reverse of the amounts.
constexpr const char* kNames[] = {
    "sys.host.memory.used",
    "sys.host.memory.free",
    "sys.host.memory.swap.used",
    "sys.host.memory.swap.free",
    "sys.host.memory.free.percent",
    "sys.host.memory.used.percent",
    "sys.host.memory.swap.free.percent",
    "sys.host.memory.swap.used.percent",
};

std::vector<double> Values(const metrics::MetricValues& values) {
  std::vector<double> out;
  for (const auto& v : values) out.push_back(v.value());
  return out;
}

// The memory families of the registry (the others are registered up front).
std::vector<prometheus::MetricFamily> MemFamilies(const metrics::GaugeRegistry& gauges) {
  std::vector<prometheus::MetricFamily> out;
  for (auto& family : gauges.registry()->Collect()) {
    if (family.name.starts_with("sys_host_memory_")) out.push_back(std::move(family));
  }
  return out;
}

std::vector<std::string> FamilyNames(const metrics::GaugeRegistry& gauges) {
  std::vector<std::string> names;
  for (const auto& family : MemFamilies(gauges)) names.push_back(family.name);
  return names;
}

// A collector reading <root>/proc/meminfo, with its own registry.
struct Fixture {
  explicit Fixture(const std::string& root) : histories(root), collector({root, gauges, stats, histories}) {}
  metrics::GaugeRegistry gauges;
  metrics::Statistics stats;
  Histories histories;
  // Has to stay the last member: members are built in declaration order, and the collector is
  // handed the three above it.
  MemoryCollector collector;
};

TEST(MemMetrics, EightValuesInOrder) {
  Fixture f(kProcFixtures + "/normal");
  EXPECT_EQ(f.collector.Name(), "MemMetrics");
  auto values = f.collector.Collect();
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ((*values)[i].metric(), kNames[i]);
    EXPECT_EQ((*values)[i].metrictype(), "gauge");
    EXPECT_EQ((*values)[i].tags(), "");
  }
  // Free and used memory add up to 16303428, of which 12051316 is 73.92 percent, returned as 73.9.
  // Free swap is 1572860 of 2097148, a hair under 75 percent, and rounds to it.
  EXPECT_EQ(Values(*values), (std::vector<double>{4252112, 12051316, 524288, 1572860, 73.9, 26.1, 75, 25}));
}

TEST(MemMetrics, FreeMemoryAndSwapFallbacks) {
  struct Case {
    const char* name;
    const char* meminfo;
    std::vector<double> want;
  };
  // Used is the total less what is free. In the second case free is 512000 + 128000 + 256000 =
  // 896000, which leaves 1152000 of 2048000 used. Its exact shares, 43.75 and 56.25, are expected
  // as 43.8 and 56.2, so rounding each of them half up would fail here.
  const Case cases[] = {
      {"available memory is what is free",
       "MemTotal: 1000 kB\nMemFree: 10 kB\nMemAvailable: 333 kB\n",
       {667, 333, 0, 0, 33.3, 66.7, 0, 0}},
      {"no MemAvailable: free, buffers and cache",
       "MemTotal: 2048000 kB\nMemFree: 512000 kB\nBuffers: 128000 kB\nCached: 256000 kB\n"
       "SwapTotal: 0 kB\nSwapFree: 0 kB\n",
       {1152000, 896000, 0, 0, 43.8, 56.2, 0, 0}},
      {"MemAvailable of 0 counts as absent",
       "MemTotal: 100 kB\nMemFree: 10 kB\nMemAvailable: 0 kB\nBuffers: 5 kB\nCached: 5 kB\n",
       {80, 20, 0, 0, 20, 80, 0, 0}},
      {"swap in use",
       "MemTotal: 100 kB\nMemAvailable: 50 kB\nSwapTotal: 300 kB\nSwapFree: 200 kB\n",
       {50, 50, 100, 200, 50, 50, 66.7, 33.3}},
      {"an empty file: zeros, not 0/0", "", {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    dir.Write("proc/meminfo", c.meminfo);
    Fixture f(dir.path().string());
    auto values = f.collector.Collect();
    ASSERT_TRUE(values.has_value()) << c.name;
    EXPECT_EQ(Values(*values), c.want) << c.name;
  }
}

TEST(MemMetrics, GaugesRegisteredOnFirstSuccessOnly) {
  testing::TempDir dir;
  Fixture f(dir.path().string());
  auto& collector = f.collector;

  const auto failed = collector.Collect();
  ASSERT_FALSE(failed.has_value());
  // A failed first read must leave no memory series behind, or a scrape would show figures that
  // were never measured.
  EXPECT_TRUE(MemFamilies(f.gauges).empty());
  EXPECT_EQ(failed.error(), "[funcs][MemMetrics] get memory info failed: open " + (dir / "proc/meminfo") +
                                ": no such file or directory");

  dir.Write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 333 kB\n");
  ASSERT_TRUE(collector.Collect().has_value());
  const std::vector<std::string> names = {"sys_host_memory_used", "sys_host_memory_free",
                                          "sys_host_memory_used_percent", "sys_host_memory_free_percent"};
  // Swap has no gauge, so four of the eight values appear here, and used comes before free for the
  // percents too.
  EXPECT_EQ(FamilyNames(f.gauges), names);

  dir.Write("proc/meminfo", "MemTotal: 3000 kB\nMemAvailable: 1000 kB\n");
  ASSERT_TRUE(collector.Collect().has_value());
  const auto families = MemFamilies(f.gauges);
  // Still four after a second success, each with a single metric: the existing gauges are set
  // again, not registered twice.
  ASSERT_EQ(families.size(), 4u);
  std::vector<double> gauges;
  for (const auto& family : families) {
    ASSERT_EQ(family.metric.size(), 1u) << family.name;
    gauges.push_back(family.metric[0].gauge.value);
  }
  // KiB unrounded, percents at one decimal.
  EXPECT_EQ(gauges, (std::vector<double>{2000, 1000, 66.7, 33.3}));

  // A later failure keeps the last values.
  std::filesystem::remove(dir / "proc/meminfo");
  EXPECT_FALSE(collector.Collect().has_value());
  EXPECT_EQ(MemFamilies(f.gauges)[0].metric[0].gauge.value, 2000);
}

}  // namespace
}  // namespace agent::collectors
