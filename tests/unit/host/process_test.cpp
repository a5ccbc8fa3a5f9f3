/*
 * Checks the per-process readers at three levels: pure parsers on strings, readers on a fixture
 * tree whose root is passed in, and the same readers on the live host with root "/". Readers give
 * a value or an error text, and IsVanished sorts those texts into "the process has ended" and
 * everything else. CountTasks depends on that split, since it skips a process that went away but
 * fails on other errors.
 */
#include "host/process.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fixture_paths.h"
#include "support/log_capture.h"

namespace agent::host {
namespace {

using testing::kProcessesFixture;

TEST(ParsePidStat, Table) {
  struct Case {
    const char* text;
    std::optional<PidStat> want;
  };
  // Counting from the word after the last closing parenthesis as 0, the wanted values sit at 0
  // (state), 1 (parent), 11 and 12 (CPU ticks) and 19 (start time). In the first row these are S,
  // 1, 7, 3 and 900. A missing parenthesis, too few words or a parent that is not a number gives
  // no value at all.
  const Case cases[] = {
      {"42 (bash) S 1 42 42 0 -1 0 0 0 0 0 7 3 0 0 20 0 1 0 900 1 2\n", PidStat{'S', 1, 7, 3, 900}},
      // The command name may hold blanks and parentheses.
      {"9 (a) b (c)) R 2 0 0 0 0 0 0 0 0 0 11 12 0 0 0 0 0 0 13 0\n", PidStat{'R', 2, 11, 12, 13}},
      {"9 (x R 2", std::nullopt},
      {"9 (x) R 2 0 0\n", std::nullopt},
      {"9 (x) R y 0 0 0 0 0 0 0 0 0 11 12 0 0 0 0 0 0 13 0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParsePidStat(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

TEST(ParseCmdline, Table) {
  using V = std::vector<std::string>;
  // The explicit length 31 is needed: built from the bare literal, the string would end at the
  // first NUL.
  EXPECT_EQ(ParseCmdline(std::string("/usr/sbin/nginx\0-g\0daemon off;\0", 31)),
            (V{"/usr/sbin/nginx", "-g", "daemon off;"}));
  // An empty argument between others is kept, while the run of NULs at the end adds none: seven
  // bytes give "a", "" and "b".
  EXPECT_EQ(ParseCmdline(std::string("a\0\0b\0\0\0", 7)), (V{"a", "", "b"}));
  EXPECT_EQ(ParseCmdline("no terminator"), (V{"no terminator"}));
  EXPECT_EQ(ParseCmdline(std::string("\0\0", 2)), V{});
  EXPECT_EQ(ParseCmdline(""), V{});
}

TEST(ProcessReaders, ReadTheFixtureTree) {
  auto pids = ListPids(kProcessesFixture);
  ASSERT_TRUE(pids.has_value()) << pids.error();
  // Sorted first so that the check does not depend on the order in which the directory lists its
  // entries.
  std::sort(pids->begin(), pids->end());
  EXPECT_EQ(*pids, (std::vector<int32_t>{1, 2, 3, 100, 110, 200, 300, 400, 500}));

  EXPECT_EQ(ReadPidStat(kProcessesFixture, 300).value(), (PidStat{'Z', 1, 0, 0, 3000}));
  // The same process has a stat that is refused and a status that is accepted with defaults for
  // what it lacks: an empty state and parent -1.
  EXPECT_FALSE(ReadPidStat(kProcessesFixture, 500).has_value());
  EXPECT_EQ(ReadPidStatus(kProcessesFixture, 3).value(), (PidStatus{"kworker/0:0-events", "I", 2}));
  EXPECT_EQ(ReadPidStatus(kProcessesFixture, 500).value(), (PidStatus{"broken", "", -1}));
  EXPECT_EQ(ReadCmdline(kProcessesFixture, 200).value(),
            (std::vector<std::string>{"/usr/bin/java", "-Xmx1g", "-jar", "/opt/app/app.jar"}));
  // An empty command line is a valid answer, not an error.
  EXPECT_EQ(ReadCmdline(kProcessesFixture, 2).value(), std::vector<std::string>{});
  // The fixture counts in pages, so the expected bytes are worked out with the page size of the
  // machine running the test.
  EXPECT_EQ(ReadRssBytes(kProcessesFixture, 100).value(), 1200u * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_FALSE(ReadRssBytes(kProcessesFixture, 500).has_value());
  // Three links (one dangling, which still reads) and a plain file.
  EXPECT_EQ(CountOpenFiles(kProcessesFixture, 100).value(), 3u);
  EXPECT_EQ(ReadBootTime(kProcessesFixture).value(), 1700000000);
  EXPECT_EQ(ReadPidMax(kProcessesFixture).value(), 32768.0);
  // Ten tasks for nine processes: at least one process has more than one, so counting the
  // processes would not do.
  EXPECT_EQ(CountTasks(kProcessesFixture).value(), 10u);
  EXPECT_TRUE(PidExists(kProcessesFixture, 100));
  EXPECT_FALSE(PidExists(kProcessesFixture, 101));
}

TEST(ProcessReaders, VanishedProcessIsRecognisedAndLeftOutOfTheTaskCount) {
  const auto gone = ReadCmdline(kProcessesFixture, 999);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsVanished(gone.error())) << gone.error();
  // Vanishing is told from the error text alone, and a refused permission does not count as it.
  EXPECT_FALSE(IsVanished("read /proc/1/cmdline: permission denied"));
  EXPECT_FALSE(CountOpenFiles(kProcessesFixture, 999).has_value());

  // Process 7 ended while the scan listed it: its task directory is gone.
  testing::LogCapture log;
  EXPECT_EQ(CountTasks(AGENT_FIXTURES_DIR "/proc/vanished").value(), 1u);
  // A process that ends during the scan is normal, so it leaves no trace in the log.
  EXPECT_EQ(log.Lines(), "");

  // Any other failure to list a task directory fails the count.
  const std::string root = AGENT_FIXTURES_DIR "/proc/unlistable";
  EXPECT_FALSE(CountTasks(root).has_value());
  EXPECT_NE(log.Lines().find("[ERROR][sys][ProcessPercentThread] read file " + root + "/proc/8/task error\n"),
            std::string::npos)
      << log.Lines();
}

TEST(ProcessReaders, CreateTimeAndCpuPercent) {
  const PidStat at_start{'S', 1, 100, 50, 250};
  // 250 ticks at 100 per second are 2.5 seconds after boot, which gives 1700000002500
  // milliseconds.
  EXPECT_EQ(CreateTimeMs(at_start, 1700000000, 100), 1700000002500);
  const PidStat later{'S', 1, 160, 90, 250};
  // 100 ticks of 100 per second in 2 seconds: half a CPU.
  EXPECT_DOUBLE_EQ(CpuPercent(at_start, later, 2.0, 100), 50.0);
  // With no time between the samples the result is 0 rather than a division by zero.
  EXPECT_EQ(CpuPercent(at_start, later, 0, 100), 0);
}

TEST(ProcessReaders, ReadThisProcessOnTheLiveHost) {
  const int32_t self = getpid();
  const auto stat = ReadPidStat("/", self);
  ASSERT_TRUE(stat.has_value()) << stat.error();
  EXPECT_EQ(stat->Ppid, getppid());
  // A process that reads its own status is running at that moment, hence "R".
  EXPECT_EQ(ReadPidStatus("/", self)->State, "R");
  EXPECT_GT(ReadRssBytes("/", self).value(), 0u);
  EXPECT_GE(CountOpenFiles("/", self).value(), 3u);
  const auto pids = ListPids("/");
  ASSERT_TRUE(pids.has_value());
  EXPECT_NE(std::find(pids->begin(), pids->end(), self), pids->end());
}

}  // namespace
}  // namespace agent::host
