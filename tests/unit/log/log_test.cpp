#include "log/log.h"

#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "log/console.h"
#include "log/rotate_logger.h"
#include "log_test_support.h"
#include "support/temp_dir.h"

namespace agent::log {
namespace {

using agent::testing::ReadFile;
using agent::testing::TempDir;
using testing::FakeClock;
using testing::FileNames;
using testing::LocalTimePoint;

TEST(LevelFromName, AcceptsAllCapitalOrAllLowerCaseNamesOnly) {
  struct Case {
    const char* name;
    Level level;
  } cases[] = {
      {"DEBUG", kDebug}, {"debug", kDebug}, {"INFO", kInfo}, {"info", kInfo},  {"WARN", kWarn}, {"warn", kWarn},
      {"ERROR", kError}, {"error", kError}, {"Warn", kInfo}, {"Debug", kInfo}, {"", kInfo},     {"FATAL", kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelFromName(c.name), c.level) << c.name;
}

// Runs the facade over a logger of its own, with a fixed clock, and puts the
// previous process-wide logger back afterwards.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewRotateLogger(dir_.path().string(), "corvanekit_", ".log", 1 << 20, clock_.AsClock());
    ASSERT_TRUE(made.has_value()) << made.error();
    logger_ = std::move(*made);
    saved_ = ExchangeLogger(logger_);
  }
  void TearDown() override { ExchangeLogger(std::move(saved_)); }

  std::string Content() {
    logger_->Close();
    return ReadFile(dir_ / "corvanekit_202405070.log");
  }

  TempDir dir_;
  FakeClock clock_{LocalTimePoint(2024, 5, 7, 8, 0, 0, 42)};
  std::shared_ptr<RotateLogger> logger_;
  std::shared_ptr<RotateLogger> saved_;
};

TEST_F(FacadeTest, LevelErrorDropsInfoBeforeCountingAndWarnAfterCounting) {
  SetLogLevel("ERROR");
  EXPECT_EQ(CurrentLevel(), kError);
  INFO("info");
  INFOF("{}", "infof");
  DEBUG("debug");
  EXPECT_EQ(logger_->cnt(), 0u);
  WARN("warn");
  WARNF("{}", "warnf");
  EXPECT_EQ(logger_->cnt(), 2u);
  ERROR("[cron][CleanLog] read log dir failed:", "no such dir", 3);
  EXPECT_EQ(logger_->cnt(), 3u);
  EXPECT_EQ(Content(), "[2024-05-07 08:00:00.42] [ERROR][cron][CleanLog] read log dir failed: no such dir 3\n");
}

TEST_F(FacadeTest, FormatFormsKeepTheirOwnLineFeed) {
  SetLogLevel("debug");
  DEBUGF("[main] stop agent.Signal: {}\n", "terminated");
  INFOF("{} items", 3);
  EXPECT_EQ(Content(),
            "[2024-05-07 08:00:00.42] [DEBUG][main] stop agent.Signal: terminated\n"
            "[2024-05-07 08:00:00.42] [INFO]3 items\n");
}

// A body, a command's output or a peer's error inside a message cannot start
// a line of its own (a forged date and level) nor break one apart.
TEST_F(FacadeTest, OutsideTextsCannotStartALineOfTheirOwn) {
  SetLogLevel("debug");
  const std::string du_output = "1234\t/var/spill\n99\t/var/spill/x\n";
  ERROR("[funcs][AgentMetrics] du said:", du_output);
  ERRORF("[http][update] body: {}\n", "[]\r\n[2024-05-07 08:00:00.00] [INFO]forged\x1b[2J");
  EXPECT_EQ(Content(),
            "[2024-05-07 08:00:00.42] [ERROR][funcs][AgentMetrics] du said: 1234\t/var/spill\\x0a99\t/var/spill/x\\x0a\n"
            "[2024-05-07 08:00:00.42] [ERROR][http][update] body: []\\x0d\\x0a[2024-05-07 08:00:00.00] "
            "[INFO]forged\\x1b[2J\n");
}

TEST_F(FacadeTest, MixedCaseLevelNameMeansInfo) {
  SetLogLevel("Warn");
  EXPECT_EQ(CurrentLevel(), kInfo);
  SetLogLevel("warn");
  EXPECT_EQ(CurrentLevel(), kWarn);
}

// InitLogger writes under real time; these tests find the file by listing.
class InitLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = ExchangeLogger(nullptr); }
  void TearDown() override {
    if (auto mine = ExchangeLogger(std::move(saved_))) mine->Close();
  }
  std::shared_ptr<RotateLogger> saved_;
};

TEST_F(InitLoggerTest, AppliesDefaultsAndDrainsThePreviousLoggerWhenReplaced) {
  TempDir first;
  TempDir second;
  InitLogger(first.path().string(), "", "", 0, "");
  EXPECT_EQ(CurrentLevel(), kDebug);
  DEBUG("to the first");
  // A size beyond the byte range must not overflow.
  InitLogger(second.path().string(), "agent_", ".txt", std::numeric_limits<int64_t>::max(), "error");
  EXPECT_EQ(CurrentLevel(), kError);
  ERROR("to the second");
  Glogger()->Close();

  const auto first_files = FileNames(first.path());
  ASSERT_EQ(first_files.size(), 1u);
  EXPECT_TRUE(first_files[0].starts_with("corvanekit_") && first_files[0].ends_with("0.log")) << first_files[0];
  EXPECT_TRUE(ReadFile(first.path() / first_files[0]).ends_with("] [DEBUG]to the first\n"));

  const auto second_files = FileNames(second.path());
  ASSERT_EQ(second_files.size(), 1u);
  EXPECT_TRUE(second_files[0].starts_with("agent_") && second_files[0].ends_with("0.txt")) << second_files[0];
  EXPECT_TRUE(ReadFile(second.path() / second_files[0]).ends_with("] [ERROR]to the second\n"));
}

TEST_F(InitLoggerTest, ExitsWith255WhenTheDirectoryCannotBeCreated) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A directory under a file that is no directory. (A temporary directory
  // would outlive the child, which exits without running destructors.)
  // The message goes to standard output; send it where the death test looks.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        InitLogger("/dev/null/log", "", "", 0, "");
      },
      ::testing::ExitedWithCode(255), "Init Logger fail: mkdir /dev/null/log: not a directory\n");
}

// After start-up the hook hands the pipeline's values to the spill store;
// the exit then skips the destructors that would run under live tasks.
TEST(FatalExitDeathTest, RunsTheHookThenEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        console::OnFatalExit([] { std::fputs("values stored\n", stderr); });
        console::Fatalf("[ERROR][http][StartHttp]  {}", "listen tcp 127.0.0.1:1: bind: permission denied");
      },
      ::testing::ExitedWithCode(1), "bind: permission denied\n(.|\n)*values stored");
}

}  // namespace
}  // namespace agent::log
