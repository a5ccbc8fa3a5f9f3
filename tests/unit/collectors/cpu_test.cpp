/*
 * Feeds hand-written /proc/stat texts to a CpuHistory and checks what a CpuCollector reports from
 * them. Sample writes the text below a temporary root and has the history read it, and Collect
 * then turns the two held snapshots into percentages, gauges and softirq counts. Collector and
 * history share one Histories object, so two samples must normally come before a Collect that
 * should yield shares. The tick numbers are mostly chosen so that the difference between samples
 * is 100 or 1000, which lets the expected percentages be read off directly.
 */
#include "collectors/cpu.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include "base/json.h"
#include "collectors/context.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent::collectors {
namespace {

// The zero defaults let a test name just the counters it cares about. Designated initialisers must
// follow the declaration order, so moving a field breaks the callers.
struct Ticks {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
};

// The two trailing zeros fill the ninth and tenth columns, the ninth being Guest. That is why the
// guest share is 0 wherever this helper builds the text.
std::string Line(std::string_view name, const Ticks& t) {
  return fmt::format("{} {} {} {} {} {} {} {} {} 0 0\n", name, t.user, t.nice, t.system, t.idle, t.iowait, t.irq,
                     t.softirq, t.steal);
}

// The position matters: entry i is compared with value cpu * 10 + i of the collected list.
constexpr const char* kShareNames[] = {
    "sys.host.cpu.usage", "sys.host.cpu.iowait", "sys.host.cpu.irq",    "sys.host.cpu.softirq", "sys.host.cpu.idle",
    "sys.host.cpu.user",  "sys.host.cpu.nice",   "sys.host.cpu.system", "sys.host.cpu.steal",   "sys.host.cpu.guest",
};

// The shares reported for one CPU line, by metric name.
using Shares = std::map<std::string, double>;

class CpuHistoryTest : public ::testing::Test {
 protected:
  // Rewrites <root>/proc/stat and shifts it into the history.
  void Sample(const std::string& text) {
    dir_.Write("proc/stat", text);
    auto updated = history_.UpdateCpuStat();
    // A fatal assertion leaves only this function, so the calling test carries on after a failed
    // sample.
    ASSERT_TRUE(updated.has_value()) << updated.error();
  }

  // ASSERT macros need a void function, so a failed collection is recorded with EXPECT and an
  // empty list is returned for the caller to go on with.
  metrics::MetricValues Collect() {
    auto values = collector_.Collect();
    EXPECT_TRUE(values.has_value());
    return values.value_or(metrics::MetricValues{});
  }

  // The whole tag has to match, so "cpu" selects the host line and not "cpu0". An absent CPU gives
  // an empty map, on which operator[] reads 0 while at() throws.
  static Shares SharesOf(const metrics::MetricValues& values, const std::string& cpu) {
    Shares shares;
    for (const auto& v : values) {
      if (v.tags() == "cpu=" + cpu) shares[v.metric()] = v.value();
    }
    return shares;
  }

  static double Untagged(const metrics::MetricValues& values, const std::string& metric) {
    for (const auto& v : values) {
      if (v.metric() == metric && v.tags().empty()) return v.value();
    }
    // A count cannot be negative, so the -1 returned after this failure cannot pass for a real
    // value.
    ADD_FAILURE() << "no " << metric;
    return -1;
  }

  // Members are built in this order. The collector comes last because its context takes the path,
  // the registries and the histories above it.
  testing::TempDir dir_;
  metrics::GaugeRegistry gauges_;
  metrics::Statistics stats_;
  Histories histories_{dir_.path().string()};
  CpuHistory& history_ = histories_.cpu;
  CpuCollector collector_{{dir_.path().string(), gauges_, stats_, histories_}};
};

TEST_F(CpuHistoryTest, SharesOverTheLastSecondInReportingOrder) {
  // Between the samples user grows by 30, idle by 60 and iowait by 10, 100 ticks together. Usage
  // is what idle leaves over, 100 - 60 = 40, so iowait counts as used time.
  Sample(Line("cpu", {.user = 100, .idle = 1000, .iowait = 10}) +
         Line("cpu0", {.user = 100, .idle = 1000, .iowait = 10}));
  Sample(Line("cpu", {.user = 130, .idle = 1060, .iowait = 20}) +
         Line("cpu0", {.user = 130, .idle = 1060, .iowait = 20}));

  const auto values = Collect();
  // Ten shares for each of the two lines, then the four untagged softirq counts at indexes 20 to
  // 23.
  ASSERT_EQ(values.size(), 10u * 2 + 4);
  // "cpu" first, then "cpu0": ten shares each in the fixed order.
  for (std::size_t cpu = 0; cpu < 2; ++cpu) {
    for (std::size_t i = 0; i < 10; ++i) {
      const auto& v = values[cpu * 10 + i];
      EXPECT_EQ(v.metric(), kShareNames[i]);
      EXPECT_EQ(v.tags(), cpu == 0 ? "cpu=cpu" : "cpu=cpu0");
      EXPECT_EQ(v.metrictype(), "gauge");
    }
  }
  EXPECT_EQ(SharesOf(values, "cpu0"), (Shares{{"sys.host.cpu.usage", 40},
                                              {"sys.host.cpu.iowait", 10},
                                              {"sys.host.cpu.irq", 0},
                                              {"sys.host.cpu.softirq", 0},
                                              {"sys.host.cpu.idle", 60},
                                              {"sys.host.cpu.user", 30},
                                              {"sys.host.cpu.nice", 0},
                                              {"sys.host.cpu.system", 0},
                                              {"sys.host.cpu.steal", 0},
                                              {"sys.host.cpu.guest", 0}}));
  const char* counts[] = {"sys.host.cpu.softirq.higher50", "sys.host.cpu.softirq.higher70",
                          "sys.host.cpu.softirq.higher85", "sys.host.cpu.softirq.higher90"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(values[20 + i].metric(), counts[i]);
    EXPECT_EQ(values[20 + i].tags(), "");
    EXPECT_EQ(values[20 + i].value(), 0);
  }

  // Collect also sets the gauges, labelled by the bare CPU name instead of the "cpu=" tag.
  EXPECT_EQ(testing::Value(gauges_.FamilyOf(metrics::CpuUsage), {{"cpu", "cpu0"}}), 40);
  EXPECT_EQ(testing::Value(gauges_.FamilyOf(metrics::CpuIdle), {{"cpu", "cpu0"}}), 60);
  EXPECT_EQ(testing::Value(gauges_.FamilyOf(metrics::CpuIoWait), {{"cpu", "cpu"}}), 10);
  const std::string exposition = prometheus::TextSerializer().Serialize(gauges_.registry()->Collect());
  EXPECT_NE(exposition.find("sys_host_cpu_user{cpu=\"cpu0\"} 30\n"), std::string::npos) << exposition;
}

TEST_F(CpuHistoryTest, TenValuesPerLinePlusFourCounts) {
  // The list grows with the host line plus n CPUs: 24 values for n = 1 and 94 for n = 8. Sampling
  // twice in each round replaces both snapshots, so the first round does not leak into the second.
  for (int n : {1, 8}) {
    std::string before = Line("cpu", {.idle = 0});
    std::string after = Line("cpu", {.user = 10, .idle = 10 * uint64_t(n)});
    for (int i = 0; i < n; ++i) {
      before += Line(fmt::format("cpu{}", i), {.idle = 0});
      after += Line(fmt::format("cpu{}", i), {.user = 1, .idle = 9});
    }
    Sample(before);
    Sample(after);
    EXPECT_EQ(Collect().size(), 10u * static_cast<std::size_t>(n + 1) + 4) << n;
  }
}

TEST_F(CpuHistoryTest, IdleCpuKeepsItsLastShares) {
  Sample(Line("cpu0", {.user = 100, .idle = 1000}) + Line("cpu1", {.user = 100, .idle = 1000}));
  // cpu0 moves by 50 user and 50 idle ticks, cpu1 by 20 and 80, which makes their usage 50 and 20
  // percent.
  Sample(Line("cpu0", {.user = 150, .idle = 1050}) + Line("cpu1", {.user = 120, .idle = 1080}));
  const ProcStats held = history_.GetProcStats();
  const host::CpuUsage cpu1_second = held.newest->Cpus.at("cpu1");

  // cpu1 did not move: it goes on showing 20 % rather than 0/0.
  Sample(Line("cpu0", {.user = 160, .idle = 1140}) + Line("cpu1", {.user = 120, .idle = 1080}));
  auto values = Collect();
  EXPECT_EQ(SharesOf(values, "cpu0")["sys.host.cpu.usage"], 10);
  EXPECT_EQ(SharesOf(values, "cpu1")["sys.host.cpu.usage"], 20);
  // A snapshot handed out earlier is not changed by the exchange.
  EXPECT_EQ(held.newest->Cpus.at("cpu1"), cpu1_second);

  // When it moves again the difference spans both seconds.
  Sample(Line("cpu0", {.user = 170, .idle = 1230}) + Line("cpu1", {.user = 150, .idle = 1150}));
  values = Collect();
  EXPECT_EQ(SharesOf(values, "cpu0")["sys.host.cpu.usage"], 10);
  // cpu1 is measured against its last different reading: user 120 to 150 and idle 1080 to 1150, so
  // 30 of 100 ticks.
  EXPECT_EQ(SharesOf(values, "cpu1")["sys.host.cpu.usage"], 30);
}

TEST_F(CpuHistoryTest, LineWithoutADifferenceIsSkippedWithAnError) {
  testing::LogCapture log;
  EXPECT_EQ(collector_.Collect().value().size(), 0u);  // nothing sampled yet
  Sample(Line("cpu0", {.user = 5, .idle = 10}));
  EXPECT_EQ(collector_.Collect().value().size(), 0u);  // one snapshot only
  // The same counters again give a total difference of 0, and there is no earlier movement to fall
  // back on. The logged total is the line's own sum, 5 + 10 = 15.
  Sample(Line("cpu0", {.user = 5, .idle = 10}));

  auto values = Collect();
  EXPECT_EQ(values.size(), 4u);  // only the counts
  EXPECT_NE(log.Lines().find("[ERROR][funcs][CpuMetrics] Value nan exist. cpu: cpu0, total: 15 \n"), std::string::npos)
      << log.Lines();

  // A CPU that came online has no earlier entry: skipped the same way.
  Sample(Line("cpu0", {.user = 6, .idle = 19}) + Line("cpu2", {.user = 1, .idle = 1}));
  values = Collect();
  // cpu0 contributes ten shares and the counts four, while cpu2 adds nothing. For cpu0 user moved
  // 1 of 10 ticks, hence 10 percent.
  EXPECT_EQ(values.size(), 14u);
  EXPECT_EQ(SharesOf(values, "cpu0")["sys.host.cpu.user"], 10);
  EXPECT_NE(log.Lines().find("[ERROR][funcs][CpuMetrics] Value nan exist. cpu: cpu2, total: 2 \n"), std::string::npos)
      << log.Lines();
}

TEST_F(CpuHistoryTest, SoftIrqCountsLeaveOutTheHostLine) {
  const uint64_t soft[] = {500, 699, 850, 920};
  std::string before = Line("cpu", {.idle = 4000});
  // The host line has 600 of 1000 ticks in softirq, 60 percent. If it were counted, higher50 would
  // read 5 instead of 4.
  std::string after = Line("cpu", {.idle = 4400, .softirq = 600});
  for (int i = 0; i < 4; ++i) {
    before += Line(fmt::format("cpu{}", i), {.idle = 1000});
    after += Line(fmt::format("cpu{}", i), {.idle = 2000 - soft[i], .softirq = soft[i]});
  }
  Sample(before);
  Sample(after);

  const auto values = Collect();
  EXPECT_DOUBLE_EQ(SharesOf(values, "cpu1")["sys.host.cpu.softirq"], 69.9);
  // The CPUs stand at 50, 69.9, 85 and 92 percent. The limits are inclusive, as 50 counts for
  // higher50 and 85 for higher85, and 69.9 is not rounded up into higher70.
  EXPECT_EQ(Untagged(values, "sys.host.cpu.softirq.higher50"), 4);
  EXPECT_EQ(Untagged(values, "sys.host.cpu.softirq.higher70"), 2);
  EXPECT_EQ(Untagged(values, "sys.host.cpu.softirq.higher85"), 2);
  EXPECT_EQ(Untagged(values, "sys.host.cpu.softirq.higher90"), 1);
}

TEST_F(CpuHistoryTest, IowaitGoingBackwardsReadsZero) {
  testing::LogCapture log;
  Sample(Line("cpu0", {.user = 100, .idle = 1000, .iowait = 10}));
  // The total still grows by 100, from 1110 to 1210, although iowait falls by 5.
  Sample(Line("cpu0", {.user = 200, .idle = 1005, .iowait = 5}));

  const auto shares = SharesOf(Collect(), "cpu0");
  EXPECT_EQ(shares.size(), 10u);
  // The negative difference is reported as 0 and the other shares keep the total of 100 as
  // divisor, so user 100 and idle 5 add up to more than 100.
  EXPECT_EQ(shares.at("sys.host.cpu.iowait"), 0);
  EXPECT_EQ(shares.at("sys.host.cpu.user"), 100);
  EXPECT_EQ(shares.at("sys.host.cpu.idle"), 5);
  EXPECT_NE(log.Lines().find("[WARN][funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
                             "procStatHistory[1].Cpu.Iowait\n"),
            std::string::npos)
      << log.Lines();
}

TEST_F(CpuHistoryTest, UnreadableStatKeepsTheHistory) {
  testing::LogCapture log;
  Sample(Line("cpu0", {.user = 100, .idle = 100}));
  Sample(Line("cpu0", {.user = 125, .idle = 175}));
  std::filesystem::remove(dir_ / "proc/stat");

  EXPECT_FALSE(history_.UpdateCpuStat().has_value());
  // The failed update has not shifted the snapshots: user rose by 25 and idle by 75 between the
  // two good samples, so usage stays at 25.
  EXPECT_EQ(SharesOf(Collect(), "cpu0")["sys.host.cpu.usage"], 25);
  EXPECT_NE(log.Lines().find("[ERROR][funcs][CurrentProcStat] read /proc/stat failed: open "), std::string::npos);
}

TEST_F(CpuHistoryTest, CacheFormOfTheTwoSlots) {
  EXPECT_EQ(base::DumpJson(history_.ProcStatsJson()), "[null,null]");
  Sample("cpu0 1 2 3 4 5 6 7 8 9 10\nctxt 5\nprocesses 6\nprocs_running 7\nprocs_blocked 8\n");
  // The newest snapshot is in slot 0 and an unfilled slot is null. Total is 46, not 55, because
  // the ninth column, Guest, is left out of the sum while the tenth is included.
  EXPECT_EQ(base::DumpJson(history_.ProcStatsJson()),
            "[{\"Cpus\":{\"cpu0\":{\"User\":1,\"Nice\":2,\"System\":3,\"Idle\":4,\"Iowait\":5,\"Irq\":6,"
            "\"SoftIrq\":7,\"Steal\":8,\"Guest\":9,\"Total\":46}},\"Ctxt\":5,\"Processes\":6,\"ProcsRunning\":7,"
            "\"ProcsBlocked\":8},null]");
  // Lines with just four counters are accepted too. cpu1 is written first so that the key order
  // below cannot come from the order of the file.
  Sample("cpu1 1 1 1 1\ncpu0 1 1 1 1\n");
  const auto slots = history_.ProcStatsJson();
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0]["Cpus"].begin().key(), "cpu0");  // names in byte order
  // The first sample, the one with the ctxt line, has moved to the older slot.
  EXPECT_EQ(slots[1]["Ctxt"], 5);
}

}  // namespace
}  // namespace agent::collectors
