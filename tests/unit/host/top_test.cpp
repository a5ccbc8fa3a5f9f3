/*
 * Checks Top, PostProcessName and the socket helpers, which get their data by running shell
 * commands and parsing the output. Most tests pass in FakeShell's runner, so the exact command
 * strings are part of what is checked; two tests use the real commands and assert only what holds
 * on any busy host. A time-out and a failed command are kept apart throughout, in the results and
 * in the log.
 */
#include "host/top.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "host/read_file.h"
#include "host/sockets.h"
#include "support/log_capture.h"
#include "support/loopback.h"

namespace agent::host {
namespace {

// Answers commands from a table and remembers what was asked; a command
// missing from the table fails with "exit status 1".
struct FakeShell {
  std::map<std::string, CommandRun> answers;
  std::vector<std::string> asked;

  // The runner keeps a pointer to this object, so the FakeShell has to outlive it. Answers are
  // looked up at each call, so a test may change the table between calls.
  CommandRunner runner() {
    return [this](std::string_view command, std::chrono::milliseconds) {
      asked.emplace_back(command);
      auto it = answers.find(std::string(command));
      if (it == answers.end()) return CommandRun{"", "exit status 1", false, "/bin/sh"};
      return it->second;
    };
  }
};

CommandRun Out(std::string text) { return CommandRun{std::move(text), "", false, "/bin/sh"}; }
// Carries some output and no error text, so a caller that does not look at the time-out flag would
// take "partial" for a result.
const CommandRun kTimedOut{"partial", "", true, "/bin/sh"};

TEST(Top, RowsWithDescriptorsAndFullNames) {
  FakeShell shell;
  shell.answers["top -bn1|head -20"] = Out(ReadFileCapped(AGENT_FIXTURES_DIR "/commands/top.txt", 1 << 16).value());
  shell.answers["ls -f /proc/70000/fd/|wc -l"] = Out("14\n");
  shell.answers["ls -f /proc/811/fd/|wc -l"] = Out("  120\n");
  // Five processes are asked for their descriptors, but only three rows come back: process 1 times
  // out here and process 2 prints no number, and both are dropped with a log line.
  shell.answers["ls -f /proc/1/fd/|wc -l"] = kTimedOut;
  shell.answers["ls -f /proc/2/fd/|wc -l"] = Out("not a number\n");
  shell.answers["ls -f /proc/33/fd/|wc -l"] = Out("2\n");
  shell.answers["grep 'Name:' /proc/70000/status |awk '{print $2}'"] = Out("cc1plus-very-long-name\n");
  testing::LogCapture log;
  const auto rows = Top(shell.runner());
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (TopUsage{70000, "cc1plus-very-long-name", "root", 93.8, 2.5, 14}));
  // The blanks that wc may put before its number are trimmed, so "  120" reads as 120.
  EXPECT_EQ((*rows)[1], (TopUsage{811, "mysqld", "mysql", 6.2, 3.1, 120}));
  EXPECT_EQ((*rows)[2], (TopUsage{33, "kworker/1:0-events", "root", 0, 0, 2}));
  // The top row of top itself is neither reported nor counted among the five.
  for (const auto& command : shell.asked) EXPECT_EQ(command.find("/4242/"), std::string::npos) << command;
  const std::string lines = log.Lines();
  EXPECT_NE(lines.find("[ERROR][sys][Top] exec cmd:ls -f /proc/1/fd/|wc -l timeout, killed\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[ERROR][sys][top] strconv.ParseFloat failed: parsing \"not a number\": invalid syntax\n"),
            std::string::npos)
      << lines;
}

TEST(Top, CommandTimeOutOrFailure) {
  FakeShell shell;
  shell.answers["top -bn1|head -20"] = kTimedOut;
  testing::LogCapture log;
  // A time-out gives an empty list as a success, and the partial output is not parsed. The failing
  // command below returns its error instead.
  EXPECT_EQ(Top(shell.runner()).value(), std::vector<TopUsage>{});
  EXPECT_NE(log.Lines().find("[ERROR][sys][Top] exec cmd:top -bn1|head -20 timeout, killed\n"), std::string::npos);
  // With an empty table the fake shell fails the command, which turns the time-out into a failure.
  shell.answers.clear();
  EXPECT_EQ(Top(shell.runner()).error(), "exit status 1");
  EXPECT_NE(log.Lines().find("[ERROR][sys][Top] exec cmd:top -bn1|head -20 failed, error:exit status 1\n"),
            std::string::npos);
}

TEST(PostProcessName, OnlyCutNamesAreLookedUp) {
  FakeShell shell;
  shell.answers["grep 'Name:' /proc/9/status |awk '{print $2}'"] = Out("\n");
  EXPECT_EQ(PostProcessName(shell.runner(), "nginx", 9), "nginx");
  EXPECT_TRUE(shell.asked.empty());
  // top marks a shortened name with a plus at its end. Such a name is looked up, and it stays as
  // it was when the lookup yields nothing.
  EXPECT_EQ(PostProcessName(shell.runner(), "java+", 9), "java+");   // nothing printed
  EXPECT_EQ(PostProcessName(shell.runner(), "java+", 10), "java+");  // lookup failed
  // Exactly the two lookups for "java+"; "nginx" cost none.
  EXPECT_EQ(shell.asked.size(), 2u);
}

TEST(Top, RunsTheRealCommands) {
  const auto rows = Top();
  ASSERT_TRUE(rows.has_value()) << rows.error();
  // The processes on the host are unknown, so only the upper bound and the absence of top itself
  // can be checked.
  EXPECT_LE(rows->size(), kTopRows);
  for (const auto& row : *rows) EXPECT_NE(row.Process, "top");
}

TEST(Sockets, StateCountsAndPortsOfTheLiveHost) {
  // Optional, so that the listener can be closed in the middle of the test and the port checked
  // again.
  std::optional<testing::LoopbackListener> listener(std::in_place);
  const auto port = static_cast<uint32_t>(listener->port());
  base::UniqueFd client = testing::ConnectLoopback(listener->port());
  ASSERT_TRUE(client.valid());

  EXPECT_EQ(PortListening(port).value(), true);
  const auto states = SocketStatSummary();
  ASSERT_TRUE(states.has_value()) << states.error();
  // A lower bound, because other connections on the host count too.
  EXPECT_GE(states->Estab, 2);  // both ends of the loopback connection
  listener.reset();
  client.Reset();
  EXPECT_EQ(PortListening(port).value(), false);
}

TEST(Sockets, CommandTimeOutOrFailure) {
  FakeShell shell;
  shell.answers[std::string(kSocketSummaryCommand)] = kTimedOut;
  // The awk pattern is tied to the end of the last column but one, so a port such as 8080 does not
  // count for 80.
  shell.answers["ss -tlnua 2>/dev/null|awk '$(NF-1)~/:80$/'|wc -l"] = kTimedOut;
  shell.answers["ss -tlnua 2>/dev/null|awk '$(NF-1)~/:81$/'|wc -l"] = Out("2\n");
  shell.answers["ss -tlnua 2>/dev/null|awk '$(NF-1)~/:82$/'|wc -l"] = Out("0\n");
  // A time-out is no count: an empty error, the time-out logged.
  EXPECT_EQ(SocketStatSummary(shell.runner()).error(), "");
  EXPECT_EQ(PortListening(80, shell.runner()).error(), "");
  EXPECT_EQ(PortListening(81, shell.runner()).value(), true);
  EXPECT_EQ(PortListening(82, shell.runner()).value(), false);
  // No answer was set for port 83, so the command fails and its error is passed on, unlike the
  // empty error of a time-out.
  EXPECT_EQ(PortListening(83, shell.runner()).error(), "exit status 1");
  shell.answers.clear();
  EXPECT_EQ(SocketStatSummary(shell.runner()).error(), "exit status 1");
}

}  // namespace
}  // namespace agent::host
