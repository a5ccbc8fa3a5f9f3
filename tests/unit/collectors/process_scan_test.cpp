/*
 * Checks the scan of a proc tree kept as fixtures: matching a command line against a monitored
 * name, collecting the pids that match, counting processes by state and setting the number of
 * tasks against the pid limit. The functions take the tree's root, so the expected numbers are
 * fixed by the fixture files. Entries that can't be read are expected in the captured log.
 */
#include "collectors/process_scan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture_paths.h"
#include "support/log_capture.h"

namespace agent::collectors {
namespace {

using testing::kProcessesFixture;

TEST(MatchesMonitored, Table) {
  using V = std::vector<std::string>;
  struct Case {
    V cmdline;
    const char* name;
    int32_t type;
    bool want;
  };
  // Type 1 compares the name with the last path element of the program, so "nginx-debug" is not
  // "nginx", "///" gives "/" and an empty string gives ".". Type 2 looks inside the arguments, or
  // inside the whole string when a process has rewritten its command line into one. Type 3 matches
  // nothing even where the name fits, and neither does an empty command line.
  const Case cases[] = {
      {{"/usr/sbin/nginx", "-g", "daemon off;"}, "nginx", 1, true},
      {{"nginx-debug", "-g"}, "nginx", 1, false},
      {{"/usr/bin/java", "-jar", "/opt/app/app.jar"}, "app.jar", 2, true},
      {{"/usr/bin/java", "-jar", "/opt/app/app.jar"}, "java", 2, false},  // the program is not an argument
      {{"/usr/bin/app.jar"}, "app.jar", 2, false},                        // no arguments at all
      {{"postgres: writer process   "}, "postgres:", 1, true},            // rewritten into one string
      {{"postgres: writer process   "}, "writer process", 2, true},
      {{"/opt/bin/"}, "bin", 1, true},
      {{"///"}, "/", 1, true},
      {{""}, ".", 1, true},
      {{"/usr/sbin/nginx"}, "nginx", 3, false},
      {{}, "", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesMonitored(c.cmdline, c.name, c.type), c.want) << c.name << " " << c.type;
  }
}

TEST(FindMonitoredPids, MatchesInListOrderAndSkipsVanished) {
  testing::LogCapture log;
  // Pid 999 has no cmdline to open, which is logged and does not end the scan.
  EXPECT_EQ(FindMonitoredPids(kProcessesFixture, {200, 100, 999, 110, 2}, "nginx", 1).value(),
            std::vector<int32_t>{100});
  EXPECT_NE(
      log.Lines().find("[ERROR][funcs][getInfoByProcName] failed: open " + kProcessesFixture + "/proc/999/cmdline"),
      std::string::npos)
      << log.Lines();
  // The result keeps the order of the pids passed in.
  EXPECT_EQ(FindMonitoredPids(kProcessesFixture, {1, 200, 400}, "r", 2).value(), (std::vector<int32_t>{200, 400}));
}

TEST(CountProcessStates, KernelThreadsAndUnreadableStatesAreLeftOut) {
  testing::LogCapture log;
  const auto counts = CountProcessStates(kProcessesFixture);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, (std::map<char, double>{{'S', 4}, {'R', 1}, {'Z', 1}, {'D', 1}}));
  EXPECT_NE(log.Lines().find("[ERROR][processStatus] get process status failed, err: empty state\n"),
            std::string::npos);
  // A kernel thread is a debug line, an empty state an error line; neither adds to the counts.
  EXPECT_NE(log.Lines().find("[DEBUG][processStatus] kernel process {\"pid\":3}\n"), std::string::npos);
}

TEST(ProcessPercentThread, TasksAgainstPidMax) {
  const auto share = ProcessPercentThread(kProcessesFixture);
  ASSERT_TRUE(share.has_value());
  EXPECT_EQ(share->Count, 10);
  // 1000 / 32768 is about 0.03 percent, not rounded at this level.
  EXPECT_DOUBLE_EQ(share->UsedPercent, 10 * 100 / 32768.0);
  EXPECT_EQ(ProcessPercentThread(AGENT_FIXTURES_DIR "/proc/vanished").value().Count, 1);
  EXPECT_FALSE(ProcessPercentThread(AGENT_FIXTURES_DIR "/proc/unlistable").has_value());
}

}  // namespace
}  // namespace agent::collectors
