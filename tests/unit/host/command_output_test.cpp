/*
 * Checks the parsers that turn the text of commands such as top, pgrep and ps, and of limits
 * files, into values; the text is inline or comes from fixture files, and no command is run. Text
 * that does not fit is treated in two ways: socket counts fall back to 0 and top rows are skipped,
 * while pids and open-file limits come back as errors.
 */
#include "host/command_output.h"

#include <string>

#include <gtest/gtest.h>

#include "host/read_file.h"

namespace agent::host {
namespace {

std::string Fixture(const std::string& name) {
  // value() throws if the file cannot be read, so a missing fixture fails the test instead of
  // passing for empty output.
  return ReadFileCapped(AGENT_FIXTURES_DIR "/commands/" + name, 1 << 16).value();
}

TEST(ParseSocketStates, Table) {
  struct Case {
    const char* text;
    SocketStates want;
  };
  // Expected counts stand in the order ESTAB, TIME-WAIT, CLOSE-WAIT. A missing or non-numeric
  // count is 0 and does not stop the lines after it.
  const Case cases[] = {
      {"LISTEN 12\nESTAB 40\nTIME-WAIT 7\nCLOSE-WAIT 2\n", {40, 7, 2}},
      {"TIME-WAIT 3\nESTAB 1\n", {1, 3, 0}},  // any order; CLOSE-WAIT absent is 0
      {"ESTAB\nTIME-WAIT x\nCLOSE-WAIT 5", {0, 0, 5}},
      {"SYN-SENT 9\n", {0, 0, 0}},
      {"", {0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSocketStates(c.text), c.want) << c.text;
}

TEST(ParseTopRows, SkipsTopItselfAndShortRowsAndStopsAtFive) {
  const auto rows = ParseTopRows(Fixture("top.txt"));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (TopRow{"70000", "root", "93.8", "2.5", "cc1plus-very-lo+"}));
  EXPECT_EQ(rows[1], (TopRow{"811", "mysql", "6.2", "3.1", "mysqld"}));
  EXPECT_EQ(rows[2].Command, "systemd");
  EXPECT_EQ(rows[4].Command, "kworker/1:0-events");
  // Rows count only after the header has been seen, however many columns they have.
  EXPECT_TRUE(ParseTopRows("no header here\n1 a b c d e f g h i j k\n").empty());
}

TEST(ParsePgrepPid, Table) {
  EXPECT_EQ(ParsePgrepPid("4321\n").value(), "4321");
  EXPECT_EQ(ParsePgrepPid("").error(), "process not exist");
  EXPECT_EQ(ParsePgrepPid(" \n").error(), "process not exist");
  EXPECT_EQ(ParsePgrepPid("4321\n4322\n").error(), "multiple process");
}

TEST(PsLines, MatchingLinesAndTheirPids) {
  const std::string ps =
      "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n"
      "root 1 0.0 0.1 1000 100 ? Ss 20:00 0:01 /sbin/init\n"
      "app 812 1.0 2.0 9000 900 ? Sl 20:00 0:10 /usr/bin/java -jar /opt/app.jar\n"
      "app x12 1.0 2.0 9000 900 ? Sl 20:00 0:10 /usr/bin/java -jar /opt/app.jar\n"
      "app.jar\n";
  const auto lines = LinesContaining(ps, "app.jar");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(ParsePsPid(lines[0]).value(), 812);
  EXPECT_EQ(ParsePsPid(lines[1]).error(), "parsing \"x12\": invalid syntax");
  // The line has no second column, and the error text is empty, so callers must test for failure
  // and not for a message.
  EXPECT_EQ(ParsePsPid(lines[2]).error(), "");
}

TEST(ParseSysOpenFileStat, Modes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ParseSysOpenFileStat("12000\t0\t9223372036854775807\n", 0).value(),
            (V{"12000", "0", "9223372036854775807"}));
  EXPECT_EQ(ParseSysOpenFileStat("", 0).error(), "bad mode");
  EXPECT_EQ(ParseSysOpenFileStat("1 2", 2).error(), "bad mode");
  // The first qualifying line wins; soft limits, groups and comments do not qualify.
  EXPECT_EQ(ParseSysOpenFileStat(Fixture("../openfile/hard/etc/security/limits.conf"), 1).value(),
            (V{"*", "hard", "nofile", "65535"}));
  EXPECT_EQ(ParseSysOpenFileStat(Fixture("../openfile/commented/etc/security/limits.conf"), 1).error(), kLimitUnable);
  // Even a trailing comment disqualifies a line.
  EXPECT_EQ(ParseSysOpenFileStat("* hard nofile 10 # note\n", 1).error(), kLimitUnable);
}

}  // namespace
}  // namespace agent::host
