/*
 * Tests the collectors that turn process scans into named and tagged metric values. Most tests
 * read the proc tree in the fixtures, so pids, states and sizes are known; the live test reads the
 * real one and starts children of its own. The ProcessMetricsSafe tests share one fixture: they
 * replace the monitored list, run Collect, then compare the returned values with the
 * "process_alive" gauges that the same pass has set.
 */
#include "collectors/process.h"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/collector_parts.h"
#include "support/fixture_paths.h"
#include "support/log_capture.h"
#include "support/manual_timer.h"
#include "support/process.h"
#include "support/settable_clock.h"

namespace agent::collectors {
namespace {

using testing::kProcessesFixture;

using NameAndTag = std::pair<std::string, std::string>;

// Keeps the order of the values, so comparing the result checks the order of reporting as well as
// the names.
std::vector<NameAndTag> NamesAndTags(const metrics::MetricValues& values) {
  std::vector<NameAndTag> out;
  for (const auto& v : values) out.emplace_back(v.metric(), v.tags());
  return out;
}

// Returns the first value of that name. A missing metric is recorded as a failure without ending
// the test, and -1 lets the caller go on.
double ValueOf(const metrics::MetricValues& values, const std::string& metric) {
  for (const auto& v : values) {
    if (v.metric() == metric) return v.value();
  }
  ADD_FAILURE() << "no " << metric;
  return -1;
}

// Type 1 appears in the tags as "type=cmd" and type 2 as "type=arg".
tellurix3::MonitorProcess Target(const std::string& name, int32_t type) {
  tellurix3::MonitorProcess target;
  target.set_processname(name);
  target.set_processtype(type);
  return target;
}

TEST(ProcessPercentAndStatus, ValuesInTheirOrderOrAFailureWhenATaskListFails) {
  testing::CollectorParts parts(kProcessesFixture);
  ProcessPercentCollector percent_collector(parts.Context());
  EXPECT_EQ(percent_collector.Name(), "ProcessPercent");
  const auto percent = percent_collector.Collect();
  ASSERT_TRUE(percent.has_value()) << percent.error();
  ASSERT_EQ(percent->size(), 2u);
  EXPECT_EQ((*percent)[0].metric(), "sys.host.process.count.percent");
  EXPECT_EQ((*percent)[0].value(), 0);  // 10 of 32768, rounded to one decimal
  EXPECT_EQ((*percent)[1].metric(), "sys.host.process.count");
  EXPECT_EQ((*percent)[1].value(), 10);

  testing::LogCapture log;
  testing::CollectorParts unlistable(AGENT_FIXTURES_DIR "/proc/unlistable");
  // When the tasks can't be counted the whole collection fails, so no partial list is returned.
  const auto failed = ProcessPercentCollector(unlistable.Context()).Collect();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("[funcs][ProcessPercent] get process percent failed: ")) << failed.error();

  ProcessStatusCollector status_collector(parts.Context());
  EXPECT_EQ(status_collector.Name(), "ProcessStatus");
  const auto status = status_collector.Collect();
  ASSERT_TRUE(status.has_value());
  // The order r, d, s, z is the collector's own: the map of counts would sort the letters as D, R,
  // S, Z. The state letter becomes the lower-case end of the metric name.
  EXPECT_EQ(NamesAndTags(*status), (std::vector<NameAndTag>{{"sys.host.process.count.status.r", ""},
                                                            {"sys.host.process.count.status.d", ""},
                                                            {"sys.host.process.count.status.s", ""},
                                                            {"sys.host.process.count.status.z", ""}}));
  EXPECT_EQ(ValueOf(*status, "sys.host.process.count.status.r"), 1);
  EXPECT_EQ(ValueOf(*status, "sys.host.process.count.status.d"), 1);
  EXPECT_EQ(ValueOf(*status, "sys.host.process.count.status.s"), 4);
  EXPECT_EQ(ValueOf(*status, "sys.host.process.count.status.z"), 1);
}

// Sets up a collector with its own gauges, histories, fixed clock and timer. The monitored list
// starts empty, so a test fills histories_.monitored before it calls Collect, and may call Collect
// again on the same collector to see what carries over from one pass to the next.
class ProcessMetricsSafeTest : public ::testing::Test {
 protected:
  // The root is a parameter so that a derived fixture can read another proc tree.
  explicit ProcessMetricsSafeTest(const std::string& root = kProcessesFixture)
      : histories_(root, clock_.clock()), collector_({root, gauges_, stats_, histories_}, timer_) {}

  // A monitored name without a process has its series under an empty pid.
  double Alive(const std::string& name, const std::string& pid) {
    return testing::Value(gauges_.FamilyOf(metrics::ProcAlive), {{"process", name}, {"pid", pid}});
  }
  // The number of "process_alive" series.
  std::size_t AliveSeries() {
    // A family without series may collect to an empty list, so the first element is read only
    // after that check.
    const auto collected = gauges_.FamilyOf(metrics::ProcAlive).Collect();
    return collected.empty() ? 0 : collected[0].metric.size();
  }

  // The order of these members matters: histories_ is built from the clock, and collector_ from
  // the gauges, statistics, histories and timer above it. The time is 1000 s after the fixture's
  // boot time of 1700000000.
  testing::SettableClock clock_{1700001000};
  testing::ManualTimer timer_;
  metrics::GaugeRegistry gauges_;
  metrics::Statistics stats_;
  Histories histories_;
  ProcessMetricsSafeCollector collector_;
};

TEST_F(ProcessMetricsSafeTest, EmptyListLogsStartListAndEndAndReportsNothing) {
  EXPECT_EQ(collector_.Name(), "ProcessMetricsSafe");
  testing::LogCapture log;
  const auto values = collector_.Collect();
  ASSERT_TRUE(values.has_value());
  EXPECT_TRUE(values->empty());
  const std::string lines = log.Lines();
  EXPECT_NE(lines.find("[INFO][ProcessMetricsSafe] start\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("[INFO]MonitorProcesses []\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("[INFO][ProcessMetricsSafe] end\n"), std::string::npos) << lines;
}

TEST_F(ProcessMetricsSafeTest, MatchedProcessValuesAndTheMissingOne) {
  // Collect takes CPU usage from this history and does not measure it; 12.34 comes out rounded as
  // 12.3.
  histories_.process_cpu.Add(100, 12.34);
  histories_.monitored.Replace({{Target("nginx", 1), Target("absent", 2)}, {}});
  testing::LogCapture log;
  const auto values = collector_.Collect();
  ASSERT_TRUE(values.has_value());
  const std::string tag = "process=nginx,pid=100,type=cmd";
  // A record not seen before first gives an alive value without a pid. The values of the pid found
  // follow, ending with its own alive value. The absent name has no pid, so it gives a single
  // alive value of 0.
  EXPECT_EQ(NamesAndTags(*values), (std::vector<NameAndTag>{
                                       {"sys.host.process.alive", "process=nginx,type=cmd"},
                                       {"sys.host.process.open.file", tag},
                                       {"sys.host.process.etime", tag},
                                       {"sys.host.process.cpu.usage", tag},
                                       {"sys.host.process.memory.usage", tag},
                                       {"sys.host.process.rss", tag},
                                       {"sys.host.process.alive", tag},
                                       {"sys.host.process.alive", "process=absent,type=arg"},
                                   }));
  EXPECT_EQ((*values)[0].value(), 1);
  EXPECT_EQ((*values)[1].value(), 3);    // the fd entry that is not a link does not count
  EXPECT_EQ((*values)[2].value(), 990);  // started 10 s after the boot at 1700000000
  EXPECT_EQ((*values)[3].value(), 12.3);
  // The fixture's 1200 resident pages are turned into bytes with this machine's page size, so the
  // test holds for other sizes too. With 4096-byte pages that is 4915200 bytes, or 0.03 percent of
  // 16000000 KiB, which rounds to 0.
  const double rss = 1200.0 * static_cast<double>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ((*values)[4].value(), metrics::RoundOneDecimal(100 * rss / (16000000.0 * 1024)));
  EXPECT_EQ((*values)[5].value(), rss);
  EXPECT_EQ((*values)[6].value(), 1);
  EXPECT_EQ((*values)[7].value(), 0);
  EXPECT_EQ(Alive("nginx", "100"), 1);
  // The absent process is shown as 0 under an empty pid, not left out of the gauges.
  EXPECT_EQ(Alive("absent", ""), 0);
  EXPECT_NE(log.Lines().find("[INFO][funcs][ProcessMetricsSafe] get process bytes empty: absent\n"), std::string::npos);
}

TEST_F(ProcessMetricsSafeTest, AValueThatCannotBeReadIsLeftOutAndTheOthersStay) {
  // Never measured: no CPU value, the others are there.
  histories_.monitored.Replace({{Target("nginx", 1)}, {}});
  testing::LogCapture log;
  const auto values = collector_.Collect().value();
  // The seven values of a new record with one process, less the CPU usage.
  ASSERT_EQ(values.size(), 6u);
  for (const auto& v : values) EXPECT_NE(v.metric(), "sys.host.process.cpu.usage");
  EXPECT_NE(log.Lines().find("[ERROR][funcs][ProcessMetricsSafe] collect sys.host.process.cpu.usage failed, err: "
                             "[getProcessStat] GProcessCPUMap no this pid\n"),
            std::string::npos)
      << log.Lines();
}

TEST_F(ProcessMetricsSafeTest, AliveGaugesShowOnlyTheLastPass) {
  histories_.monitored.Replace({{Target("nginx", 1)}, {}});
  ASSERT_TRUE(collector_.Collect().has_value());
  // The values of this pass include an alive entry without a pid, but the gauge has just the
  // series for pid 100.
  EXPECT_EQ(AliveSeries(), 1u);
  // The name is no longer found: the pid series goes, the "" series says 0.
  histories_.monitored.Replace({{Target("nginx", 2)}, {}});
  // Type 2 looks in the arguments, where the fixture's nginx does not have its name.
  ASSERT_TRUE(collector_.Collect().has_value());
  EXPECT_EQ(AliveSeries(), 1u);
  EXPECT_EQ(Alive("nginx", ""), 0);
  // Found again, then no longer monitored at all.
  histories_.monitored.Replace({{Target("nginx", 1)}, {}});
  ASSERT_TRUE(collector_.Collect().has_value());
  EXPECT_EQ(AliveSeries(), 1u);
  histories_.monitored.Replace({});
  ASSERT_TRUE(collector_.Collect().has_value());
  // An empty list still clears the series of the pass before, so a name taken off the list does
  // not linger as alive.
  EXPECT_EQ(AliveSeries(), 0u);
}

// Reads the machine's own /proc, so children started by a test can be found. The clock still
// stands at the fixed time of the base fixture, so the elapsed time of a real child has no meaning
// here and is not checked.
class LiveProcessMetricsTest : public ProcessMetricsSafeTest {
 protected:
  LiveProcessMetricsTest() : ProcessMetricsSafeTest("/") {}
};

TEST_F(LiveProcessMetricsTest, ARestartedServiceIsFoundUnderItsNewPidAndAStoppedOneReportsZero) {
  // Serves both as sleep's duration and as the argument to look for; it is odd enough that no
  // other process should carry it.
  const std::string name = "30.4711";
  histories_.monitored.Replace({{Target(name, 2)}, {}});
  auto child = std::make_unique<testing::Process>(std::vector<std::string>{"/bin/sleep", name});
  // Until exec has happened the child's command line does not hold the name, and the pass would
  // miss it.
  ASSERT_TRUE(child->WaitForExec(name));
  // No sampler runs in this test. Without this entry the CPU value would be left out and the count
  // below would be 6.
  histories_.process_cpu.Add(child->pid(), 2.5);
  auto values = collector_.Collect().value();
  const std::string first_pid = std::to_string(child->pid());
  ASSERT_EQ(values.size(), 7u);
  EXPECT_EQ(values.front().tags(), "process=" + name + ",type=arg");  // a new record learns its pid
  EXPECT_EQ(values.back().tags(), "process=" + name + ",pid=" + first_pid + ",type=arg");
  // The child has at least standard input, output and error open.
  EXPECT_GE(ValueOf(values, "sys.host.process.open.file"), 3);
  EXPECT_GT(ValueOf(values, "sys.host.process.rss"), 0);
  EXPECT_EQ(ValueOf(values, "sys.host.process.cpu.usage"), 2.5);
  EXPECT_EQ(Alive(name, first_pid), 1);

  child->Signal(SIGKILL);
  // Reaps the child: a killed process that nobody has waited for keeps its pid and its entry in
  // /proc.
  child->Wait();
  child = std::make_unique<testing::Process>(std::vector<std::string>{"/bin/sleep", name});
  ASSERT_TRUE(child->WaitForExec(name));
  const std::string second_pid = std::to_string(child->pid());
  values = collector_.Collect().value();
  ASSERT_FALSE(values.empty());
  // The record still knows the first pid from the pass before, so this shows that a dead pid is
  // given up and the name looked up again. No CPU usage was stored for the new pid, which is why
  // the number of values is not checked.
  EXPECT_EQ(values.back().tags(), "process=" + name + ",pid=" + second_pid + ",type=arg");
  EXPECT_EQ(Alive(name, second_pid), 1);
  // The first pid's series is gone, not left beside the new one.
  EXPECT_EQ(AliveSeries(), 1u);

  child->Signal(SIGKILL);
  child->Wait();
  values = collector_.Collect().value();
  // With no process left, what remains is the alive value of 0; there is no file, memory or CPU
  // value for the dead pid.
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].metric(), "sys.host.process.alive");
  EXPECT_EQ(values[0].value(), 0);
  EXPECT_EQ(Alive(name, ""), 0);
}

}  // namespace
}  // namespace agent::collectors
