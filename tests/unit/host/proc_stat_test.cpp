/*
 * Checks how the text of /proc/stat becomes a ProcStat, first from strings given to ParseProcStat
 * and then from fixture trees read through CurrentProcStat. The string tests pin down the
 * arithmetic of Total and the lines that are skipped. The tree tests add the file access: a
 * malformed file still gives a value plus a warning in the log, while a file that cannot be opened
 * gives an error. The two tests on logging create their LogCapture before the call, so that it is
 * there when the line is written.
 */
#include "host/proc_stat.h"

#include <string>

#include <gtest/gtest.h>

#include "support/fixture_paths.h"
#include "support/log_capture.h"

namespace agent::host {
namespace {

using testing::kProcFixtures;

TEST(ParseProcStat, CpuLines) {
  struct Case {
    const char* name;
    const char* text;
    CpuUsage want;
  };
  // Total is the sum of the columns without the ninth: 1 to 10 add up to 55, less Guest 9 gives
  // 46, and an eleventh column of 100 makes it 146. Fields left out of a wanted value are zero, so
  // the row with "x" also checks that Nice stays 0 and Total is 1+3+4 = 8.
  const Case cases[] = {
      {"ten numbers: Total has the tenth, not the ninth (guest)",
       "cpu0 1 2 3 4 5 6 7 8 9 10\n",
       {.User = 1,
        .Nice = 2,
        .System = 3,
        .Idle = 4,
        .Iowait = 5,
        .Irq = 6,
        .SoftIrq = 7,
        .Steal = 8,
        .Guest = 9,
        .Total = 46}},
      {"columns past the tenth still count",
       "cpu0 1 2 3 4 5 6 7 8 9 10 100\n",
       {.User = 1,
        .Nice = 2,
        .System = 3,
        .Idle = 4,
        .Iowait = 5,
        .Irq = 6,
        .SoftIrq = 7,
        .Steal = 8,
        .Guest = 9,
        .Total = 146}},
      {"old kernels write four", "cpu0 1 2 3 4", {.User = 1, .Nice = 2, .System = 3, .Idle = 4, .Total = 10}},
      {"a bad number neither sets its field nor adds",
       "cpu0 1 x 3 4\n",
       {.User = 1, .System = 3, .Idle = 4, .Total = 8}},
      {"tabs and runs of blanks", "cpu0\t 1  2\t3 4 \n", {.User = 1, .Nice = 2, .System = 3, .Idle = 4, .Total = 10}},
  };
  for (const auto& c : cases) {
    const ProcStat stat = ParseProcStat(c.text);
    // This has to stop the test when it fails, because the next lines dereference begin(), which
    // an empty map does not allow.
    ASSERT_EQ(stat.Cpus.size(), 1u) << c.name;
    EXPECT_EQ(stat.Cpus.begin()->first, "cpu0") << c.name;
    EXPECT_EQ(stat.Cpus.begin()->second, c.want) << c.name;
  }
}

TEST(ParseProcStat, OtherLines) {
  const ProcStat stat = ParseProcStat(
      "cpu\n"  // one word: skipped
      "ctxt 17\n"
      "processes 99999999999\n"
      "procs_running x\n"  // bad number: 0
      "procs_blocked 2 extra\n"
      "intr 1 2 3\n"
      "\n"
      "ctxt");  // one word: skipped, no trailing newline
  EXPECT_TRUE(stat.Cpus.empty());
  EXPECT_EQ(stat.Ctxt, 17u);
  // The value is above 4294967295, so a 32-bit counter could not hold it.
  EXPECT_EQ(stat.Processes, 99999999999u);
  EXPECT_EQ(stat.ProcsRunning, 0u);
  // Words after the first value are ignored, so "2 extra" still gives 2.
  EXPECT_EQ(stat.ProcsBlocked, 2u);
}

TEST(CurrentProcStat, ReadsTheFixtureTree) {
  auto stat = CurrentProcStat(kProcFixtures + "/normal");
  ASSERT_TRUE(stat.has_value()) << stat.error();
  ASSERT_EQ(stat->Cpus.size(), 3u);
  // Total equals the seven fields listed here added up. It also differs by one from cpu0 plus cpu1
  // (22637014), so the "cpu" entry must come from its own line and not from adding the others.
  EXPECT_EQ(stat->Cpus.at("cpu"), (CpuUsage{.User = 2255,
                                            .Nice = 34,
                                            .System = 2290,
                                            .Idle = 22625563,
                                            .Iowait = 6290,
                                            .Irq = 127,
                                            .SoftIrq = 456,
                                            .Total = 22637015}));
  EXPECT_EQ(stat->Cpus.at("cpu0").Total, 11318565u);
  EXPECT_EQ(stat->Cpus.at("cpu1").Total, 11318449u);
  EXPECT_EQ(stat->Ctxt, 1990473u);
  EXPECT_EQ(stat->Processes, 2915u);
  EXPECT_EQ(stat->ProcsRunning, 1u);
  EXPECT_EQ(stat->ProcsBlocked, 0u);
}

TEST(CurrentProcStat, MalformedFileKeepsWhatParsesAndWarns) {
  testing::LogCapture log;
  auto stat = CurrentProcStat(kProcFixtures + "/malformed");
  ASSERT_TRUE(stat.has_value()) << stat.error();
  EXPECT_EQ(stat->Cpus.size(), 2u);  // "cpu1" alone on its line is skipped
  // Nice is absent because its column is not a number. The listed fields without Guest give 340,
  // and the other 100 of Total come from a column that has no field of its own.
  EXPECT_EQ(stat->Cpus.at("cpu"), (CpuUsage{.User = 10,
                                            .System = 30,
                                            .Idle = 40,
                                            .Iowait = 50,
                                            .Irq = 60,
                                            .SoftIrq = 70,
                                            .Steal = 80,
                                            .Guest = 90,
                                            .Total = 440}));
  EXPECT_EQ(stat->Cpus.at("cpu0").Total, 10u);
  // A counter that could not be taken from the file reads 0 and does not fail the call.
  EXPECT_EQ(stat->Ctxt, 0u);
  EXPECT_EQ(stat->Processes, 12u);
  EXPECT_EQ(stat->ProcsRunning, 0u);
  EXPECT_EQ(stat->ProcsBlocked, 3u);
  EXPECT_NE(log.Lines().find("[WARN][funcs][parseCpuFields] convert cpu field to uint64 failed: parsing \"x\": "
                             "invalid syntax\n"),
            std::string::npos)
      << log.Lines();
}

TEST(CurrentProcStat, UnreadableFileIsAnErrorAndLogged) {
  testing::LogCapture log;
  auto stat = CurrentProcStat(kProcFixtures + "/absent");
  ASSERT_FALSE(stat.has_value());
  // The error names the full path under the given root, while the log line checked next has the
  // fixed text /proc/stat before it.
  EXPECT_EQ(stat.error(), "open " + kProcFixtures + "/absent/proc/stat: no such file or directory");
  EXPECT_NE(log.Lines().find("[ERROR][funcs][CurrentProcStat] read /proc/stat failed: " + stat.error() + "\n"),
            std::string::npos)
      << log.Lines();
}

}  // namespace
}  // namespace agent::host
