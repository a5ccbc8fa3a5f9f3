/*
 * Tests three collectors that turn the output of shell commands into metrics: sockets per
 * monitored port, TCP connection states and the top processes. A fake shell looks each command up
 * by its full text, so the exact wording of the commands is tested too: one that differs by a
 * character fails. Collect gives a list of values or an error text, and the cases cover good
 * output, failing commands and time-outs.
 */
#include "collectors/commands.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/collector_parts.h"
#include "support/log_capture.h"

namespace agent::collectors {
namespace {

// Answers commands from a table; others fail with "exit status 1".
struct FakeShell {
  std::map<std::string, host::CommandRun> answers;
  // Holds the commands in the order asked, failed ones included, which shows how far a collector
  // got.
  std::vector<std::string> asked;
  host::CommandRunner runner() {
    // The lambda keeps a pointer to this object, so the shell has to outlive the collector and is
    // declared before it. The time limit is ignored; a time-out is played by an answer whose third
    // field is true.
    return [this](std::string_view command, std::chrono::milliseconds) {
      asked.emplace_back(command);
      auto it = answers.find(std::string(command));
      return it == answers.end() ? host::CommandRun{"", "exit status 1", false, "/bin/sh"} : it->second;
    };
  }
};

std::string PortCommand(int port) {
  // awk keeps the lines whose last field but one ends in the port, and wc counts them. The colon
  // and the $ fence the number in: for 22, neither :2222 nor :8022 matches.
  return "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:" + std::to_string(port) + "$/'|wc -l";
}

TEST(PortMetrics, EachMonitoredPortInOrderUntilACommandFailsOrTimesOut) {
  testing::CollectorParts parts;
  FakeShell shell;
  PortCollector ports(parts.Context(), shell.runner());
  EXPECT_EQ(ports.Name(), "PortMetrics");
  // With no port monitored the result is an empty success, and no command is run.
  auto none = ports.Collect();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(shell.asked.empty());

  shell.answers[PortCommand(22)] = {"2\n", "", false, "/bin/sh"};  // TCP and UDP
  shell.answers[PortCommand(80)] = {"0\n", "", false, "/bin/sh"};
  // 9999 has no entry in the table, so its command fails. The collector stops there but still
  // returns the values of 22 and 80.
  parts.histories.monitored.Replace({{}, {22, 80, 9999, 443}});
  testing::LogCapture log;
  auto values = ports.Collect();
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0].metric(), "sys.host.port.alive");
  EXPECT_EQ((*values)[0].tags(), "port=22");
  // The command counted 2 sockets, but the metric is a flag: 1 when there are sockets, 0 when the
  // count is 0.
  EXPECT_EQ((*values)[0].value(), 1);
  EXPECT_EQ((*values)[1].tags(), "port=80");
  EXPECT_EQ((*values)[1].value(), 0);
  EXPECT_EQ(shell.asked.size(), 3u);  // 443 is not examined after 9999 failed
  EXPECT_NE(
      log.Lines().find("[ERROR][sys][PortMetrics] exec cmd:" + PortCommand(9999) + " failed, error:exit status 1"),
      std::string::npos)
      << log.Lines();

  // A timed-out command says nothing of its port: no "port down" value.
  shell.answers[PortCommand(81)] = {"", "", true, "/bin/sh"};
  // Cleared so that the size checked below covers this run alone: 22 and 81 are asked, 80 is not.
  shell.asked.clear();
  parts.histories.monitored.Replace({{}, {22, 81, 80}});
  values = ports.Collect();
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 1u);
  EXPECT_EQ((*values)[0].tags(), "port=22");
  EXPECT_EQ(shell.asked.size(), 2u);
  EXPECT_NE(log.Lines().find("[ERROR][sys][PortMetrics] exec cmd:" + PortCommand(81) + " timeout, killed"),
            std::string::npos)
      << log.Lines();
}

TEST(SocketStatSummaryMetrics, ThreeCountsOrTheFailure) {
  testing::CollectorParts parts;
  FakeShell shell;
  SocketStatCollector sockets(parts.Context(), shell.runner());
  EXPECT_EQ(sockets.Name(), "SocketStatSummaryMetrics");
  testing::LogCapture log;
  // The table is still empty, so the command fails and its error ends up in the returned text.
  const auto failed = sockets.Collect();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "[funcs][SocketStatSummaryMetrics] get ss info failed: exit status 1");

  // Timed out: no counts at all (zeros would read as data), the failure
  // case with the time-out line as its only text.
  shell.answers["ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'"] = {"", "", true, "/bin/sh"};
  const auto timed_out = sockets.Collect();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), "");
  EXPECT_NE(log.Lines().find("[ERROR][sys][SocketStatSummary] exec cmd:ss -tan"), std::string::npos) << log.Lines();

  shell.answers["ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'"] = {"TIME-WAIT 4\nESTAB 9\nLISTEN 3\n", "",
                                                                                false, ""};
  // The values come in a fixed order, not in that of the output, where TIME-WAIT stands first.
  // LISTEN gives no value.
  const auto states = sockets.Collect();
  ASSERT_TRUE(states.has_value());
  ASSERT_EQ(states->size(), 3u);
  EXPECT_EQ((*states)[0].metric(), "sys.host.tcp.establish.count");
  EXPECT_EQ((*states)[0].value(), 9);
  EXPECT_EQ((*states)[1].metric(), "sys.host.tcp.timewait.count");
  EXPECT_EQ((*states)[1].value(), 4);
  EXPECT_EQ((*states)[2].metric(), "sys.host.tcp.closewait.count");
  EXPECT_EQ((*states)[2].value(), 0);  // no connection in that state: 0, not absent
  EXPECT_EQ((*states)[2].tags(), "");
}

TEST(TopMetrics, ThreeValuesPerRowAFailureWithoutRows) {
  testing::CollectorParts parts;
  FakeShell shell;
  TopCollector top(parts.Context(), shell.runner());
  EXPECT_EQ(top.Name(), "Top");
  testing::LogCapture log;
  const auto failed = top.Collect();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "[funcs][Top] get top5 info failed: exit status 1");

  // In the row, 7 is the pid, 50.05 the CPU share, 1.0 the memory share and java the process. The
  // number of open files needs a second command for that pid.
  shell.answers["top -bn1|head -20"] = {"  PID USER\n 7 root 20 0 1 1 1 S 50.05 1.0 0:01 java\n", "", false, ""};
  shell.answers["ls -f /proc/7/fd/|wc -l"] = {"12\n", "", false, ""};
  const auto rows = top.Collect();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  const char* names[] = {"sys.host.topprocess.cpu.usage", "sys.host.topprocess.memory.usage",
                         "sys.host.topprocess.open.file"};
  // 50.05 is expected as 50.0. The nearest double lies just below 50.05, so rounding it to one
  // decimal goes down, not up to 50.1.
  const double want[] = {50.0, 1.0, 12};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*rows)[i].metric(), names[i]);
    EXPECT_EQ((*rows)[i].tags(), "pid=7,process=java,user=root");
    EXPECT_EQ((*rows)[i].value(), want[i]);
  }

  shell.answers.erase("ls -f /proc/7/fd/|wc -l");  // the only row is left out
  const auto empty = top.Collect();
  // A row without its file count is dropped whole, and having no row left is a failure with an
  // empty text, not an empty list.
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "");
}

}  // namespace
}  // namespace agent::collectors
