#include "host/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/read_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent::host {
namespace {

using std::chrono::milliseconds;

// Processes of group `pgid` that have not ended (zombies waiting for init
// count as ended).
int LiveMembers(pid_t pgid) {
  int live = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    auto stat = ReadFileCapped(entry.path() / "stat", 4096);
    if (!stat) continue;
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    int pgrp = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++live;
  }
  return live;
}

// Waits (at most a few seconds) until a SIGKILLed group is gone: the kernel
// finishes the grandchildren after the kill returns.
bool GroupGone(pid_t pgid) {
  for (int i = 0; i < 300; ++i) {
    if (LiveMembers(pgid) == 0) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// True when this process has no child left, running or zombie. A test that
// asks runs in a process of its own (its suite ends in OwnProcess), where no
// other test's children can be.
bool NoChildren() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

pid_t ReadPid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(RunShellOwnProcess, OutputAndExitStatus) {
  struct Case {
    const char* command;
    const char* output;  // checked only when the run succeeds
    const char* error;
  };
  const Case cases[] = {
      {"echo out; echo err >&2", "out\n", ""},
      {"printf 'a b\\nc'", "a b\nc", ""},
      {"cat", "", ""},  // standard input is empty, not the agent's
      {"true | false", "", "exit status 1"},
      {"echo found; echo x | grep nothing", "", "exit status 1"},
      {"kill -9 $$", "", "signal: killed"},
      {"no-such-program-here", "", "exit status 127"},
  };
  for (const auto& c : cases) {
    const CommandRun run = RunShell(c.command, std::chrono::seconds(10));
    EXPECT_FALSE(run.timed_out) << c.command;
    EXPECT_EQ(run.error, c.error) << c.command;
    if (run.error.empty()) {
      EXPECT_EQ(run.output, c.output) << c.command;
    }
    EXPECT_EQ(run.program.back(), 'h') << run.program;
  }
  EXPECT_TRUE(NoChildren());
}

TEST(RunShell, ChildStartsWithDefaultSignalsAndOnlyStandardDescriptors) {
  // What the agent's own threads block or ignore must not reach the child:
  // a pipeline with SIGPIPE ignored would not end when its reader does.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);

  const CommandRun masks = RunShell("grep -E '^Sig(Blk|Ign)' /proc/self/status", std::chrono::seconds(10));
  const CommandRun fds = RunShell("ls /proc/$$/fd; true", std::chrono::seconds(10));
  const CommandRun pipeline = RunShell("yes | head -2", std::chrono::seconds(10));

  ::close(leaked);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  EXPECT_EQ(masks.error, "");
  EXPECT_EQ(masks.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(fds.output, "0\n1\n2\n");
  EXPECT_EQ(pipeline.error, "");
  EXPECT_EQ(pipeline.output, "y\ny\n");
}

TEST(RunShell, RunsOfOneMomentKeepTheirOwnOutput) {
  CommandRun a;
  CommandRun b;
  std::jthread ta([&] { a = RunShell("sleep 0.2; echo first", std::chrono::seconds(10)); });
  std::jthread tb([&] { b = RunShell("sleep 0.2; echo second", std::chrono::seconds(10)); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.output, "first\n");
  EXPECT_EQ(b.output, "second\n");
}

TEST(RunShellOwnProcess, TimeOutOrFloodKillsTheWholeGroup) {
  struct Case {
    const char* name;
    const char* tail;  // runs after the shell wrote its pid
    std::size_t limit;
    bool timed_out;
    const char* error;
  };
  const Case cases[] = {
      // The shell waits for a child that outlives the limit.
      {"hanging child", "sleep 30; echo late", kCommandOutputLimit, true, ""},
      // The shell is gone, but a background child still holds the output.
      {"background holder", "sleep 30 & echo early", kCommandOutputLimit, true, ""},
      // Output beyond the cap ends the run at once.
      {"flood", "sleep 30 & yes", 1 << 16, false, "output larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    const std::string command = "echo $$ > " + pid_file.string() + "; " + c.tail;
    testing::LogCapture log;
    const CommandRun run = RunShell(command, milliseconds(1000), c.limit);
    EXPECT_EQ(run.timed_out, c.timed_out) << c.name;
    EXPECT_EQ(run.error, c.error) << c.name;
    const pid_t pgid = ReadPid(pid_file);
    ASSERT_GT(pgid, 0) << c.name;
    EXPECT_TRUE(GroupGone(pgid)) << c.name;
    EXPECT_TRUE(NoChildren()) << c.name;
    if (c.timed_out) {
      EXPECT_NE(log.Lines().find("[WARN][plugins][CmdRunWithTimeout] timeout, process:" + run.program +
                                 " will be killed,jobid:"),
                std::string::npos)
          << log.Lines();
    }
  }
}

// Stopping is for good, so it runs in a child process of the test.
TEST(StopCommands, EndsTheRunningGroupsAndEveryLaterCommandAtOnce) {
  EXPECT_EXIT(
      {
        testing::TempDir dir;
        const auto pid_file = dir.path() / "pid";
        CommandRun hung;
        std::thread runner([&] {
          hung = RunShell("echo $$ > " + pid_file.string() + "; sleep 30 & sleep 30", std::chrono::minutes(1));
        });
        while (ReadPid(pid_file) == 0) std::this_thread::sleep_for(milliseconds(10));
        const std::size_t stopped = StopCommands();
        runner.join();
        const CommandRun later = RunShell("sleep 30", std::chrono::minutes(1));
        // The pid file may be written before the runner has recorded the
        // group; a group recorded after the stop is killed at once instead.
        const bool ok = stopped <= 1 && hung.error == "signal: killed" && !hung.timed_out &&
                        GroupGone(ReadPid(pid_file)) && later.error == "signal: killed" && later.output.empty() &&
                        NoChildren();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GetCmdOutBytesOwnProcess, SleepingCommandEndsWithTheTimeOutAndLeavesNothingBehind) {
  testing::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const std::string command = "echo $$ > " + pid_file.string() + "; sleep 10";
  testing::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  const auto out = GetCmdOutBytes(command);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "[sys][getCmdOutBytes] exec cmd timeout, killed.");
  // Ended by the 3-second limit, not by the end of the sleep.
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(GroupGone(ReadPid(pid_file)));
  EXPECT_TRUE(NoChildren());
  EXPECT_NE(log.Lines().find("[ERROR][sys][getCmdOutBytes] exec cmd:" + command + " timeout, killed\n"),
            std::string::npos)
      << log.Lines();
}

TEST(GetCmdOutBytes, OutputOrFailure) {
  EXPECT_EQ(GetCmdOutBytes("echo 12").value(), "12\n");
  EXPECT_EQ(GetCmdOutBytes("true").value(), "");
  testing::LogCapture log;
  EXPECT_EQ(GetCmdOutBytes("echo 1; exit 3").error(), "[sys][getCmdOutBytes] exec cmd failed, error.");
  EXPECT_NE(log.Lines().find("[ERROR][sys][getCmdOutBytes] exec cmd:echo 1; exit 3 failed, error:exit status 3\n"),
            std::string::npos)
      << log.Lines();
}

TEST(RunProgram, ProgramNotOnThePath) {
  const CommandRun run = RunProgram({"no-such-program-here"}, std::chrono::seconds(1));
  EXPECT_EQ(run.error, "exec: \"no-such-program-here\": executable file not found in $PATH");
  EXPECT_EQ(RunProgram({"echo", "-n", "a b"}, std::chrono::seconds(5)).output, "a b");
}

}  // namespace
}  // namespace agent::host
