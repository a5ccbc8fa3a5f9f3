/*
 * Runs the log cleaner over files with chosen names and ages, then checks which remain, what was
 * logged and what changed in the configuration. A file goes when it is older than the retention,
 * or when its number lies more than K = Logtotalsize / Logsize below the newest. The fixture
 * publishes a configuration and installs a logger for each test and puts the previous ones back.
 * Most tests call CleanLogOnce with the fixed now_; the last two run the background task.
 */
#include "app/log_cleaner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "log/log.h"
#include "log/rotate_logger.h"
#include "support/temp_dir.h"
#include "unit/log/log_test_support.h"

namespace agent::app {
namespace {

namespace fs = std::filesystem;
using agent::testing::ReadFile;
using agent::testing::TempDir;
using log::testing::FakeClock;
using log::testing::FileNames;
using log::testing::LocalTimePoint;
using log::testing::WaitUntil;
using std::chrono::seconds;

// Cleans a directory of its own under a configuration of its own, and keeps
// the cleaner's log lines in another directory.
class CleanLogTest : public ::testing::Test {
 protected:
  // The configuration and the logger are shared by the whole process, so the current ones are
  // saved for TearDown to restore. The settings made here give K = 500 / 50 = 10.
  void SetUp() override {
    saved_config_ = config::Current();
    auto made = log::NewRotateLogger(log_dir_.path().string(), "test_", ".log", 1 << 20, log_clock_.AsClock());
    ASSERT_TRUE(made.has_value()) << made.error();
    logger_ = std::move(*made);
    saved_logger_ = log::ExchangeLogger(logger_);
    Configure("corvanekit_", 7200, 50, 500);
  }
  void TearDown() override {
    log::ExchangeLogger(std::move(saved_logger_));
    config::Publish(saved_config_);
  }

  void Configure(const std::string& prefix, int64_t retention, int64_t size, int64_t total) {
    config::Update([&](config::GlobalConfig& c) {
      c.Log.Logdir = dir_.path().string();
      c.Log.Logprefix = prefix;
      c.Log.Logretention = retention;
      c.Log.Logsize = size;
      c.Log.Logtotalsize = total;
    });
  }

  // A file modified `age` before `now_`.
  void Add(const std::string& name, seconds age) {
    // The content does not matter: the tests select files by name and modification time, and the
    // sizes in the rules come from the configuration.
    const std::string path = dir_.Write(name, "x");
    const auto mtime = std::chrono::system_clock::to_time_t(now_ - age);
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::vector<std::string> Remaining() const { return FileNames(dir_.path()); }

  std::string LogText() {
    // Closed before reading so that the file is complete. A test therefore calls this after its
    // last cleaning run.
    logger_->Close();
    return ReadFile(log_dir_ / "test_202405070.log");
  }

  // Declared before log_clock_, which is initialised from it. It is noon in local time, so the log
  // file's name and the time in its lines are the same in whatever zone the test runs.
  const base::TimePoint now_ = LocalTimePoint(2024, 5, 7, 12, 0, 0);
  TempDir dir_;
  TempDir log_dir_;
  FakeClock log_clock_{now_};
  std::shared_ptr<log::RotateLogger> logger_;
  std::shared_ptr<log::RotateLogger> saved_logger_;
  std::shared_ptr<const config::GlobalConfig> saved_config_;
};

// The configured 60 seconds count as 3600, so the file aged 3601 goes and the one aged 3599 stays.
// fatal.log is far older but lacks the prefix, and corvanekit_old has the prefix but is a
// directory.
TEST_F(CleanLogTest, RetentionBelowAnHourMeansAnHourAndIsRaisedInTheConfiguration) {
  Configure("corvanekit_", 60, 50, 500);
  Add("corvanekit_202405060.log", seconds(3601));
  Add("corvanekit_202405061.log", seconds(3599));
  Add("corvanekit_202405062.log", seconds(120));
  Add("fatal.log", seconds(100000));
  fs::create_directory(dir_.path() / "corvanekit_old");
  CleanLogOnce(now_);

  EXPECT_EQ(config::Current()->Log.Logretention, 3600);
  EXPECT_EQ(Remaining(),
            (std::vector<std::string>{"corvanekit_202405061.log", "corvanekit_202405062.log", "fatal.log"}));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "corvanekit_old"));
  EXPECT_EQ(LogText(), "[2024-05-07 12:00:00.0] [INFO][cron][CleanLog] remove log " +
                           (dir_.path() / "corvanekit_202405060.log").string() + " success\n");
}

// A file's number is its date followed by its index. With 202405075 as the newest and K = 10,
// 202405065 is exactly 10 below and stays, while 202405064 goes. An index of 10 adds a digit:
// 2024050710 is about 1.8 billion above 202405079, so all ten one-digit files go.
TEST_F(CleanLogTest, CountRuleKeepsTheFilesNumberedCloseToTheNewest) {
  struct Case {
    std::string what;
    std::vector<std::string> files;
    std::vector<std::string> removed;
  };
  std::vector<std::string> one_digit;
  for (int i = 0; i <= 9; ++i) one_digit.push_back(fmt::format("corvanekit_20240507{}.log", i));
  std::vector<std::string> two_days;
  for (int day : {6, 7}) {
    for (int i = 0; i <= 5; ++i) two_days.push_back(fmt::format("corvanekit_202405{:02}{}.log", day, i));
  }
  std::vector<std::string> with_index_ten = one_digit;
  with_index_ten.push_back("corvanekit_2024050710.log");
  const Case cases[] = {
      {"ten files, K 10", one_digit, {}},
      {"index 10 makes the one-digit files far", with_index_ten, one_digit},
      {"yesterday beyond K",
       two_days,
       {"corvanekit_202405060.log", "corvanekit_202405061.log", "corvanekit_202405062.log", "corvanekit_202405063.log",
        "corvanekit_202405064.log"}},
  };
  for (const auto& c : cases) {
    // The cases share one directory, so whatever the previous one left is cleared first.
    for (const auto& name : FileNames(dir_.path())) fs::remove(dir_.path() / name);
    // Ten seconds is well within the 7200 of retention, which leaves only the count rule to remove
    // anything.
    for (const auto& name : c.files) Add(name, seconds(10));
    CleanLogOnce(now_);
    std::vector<std::string> expected;
    for (const auto& name : c.files) {
      if (std::find(c.removed.begin(), c.removed.end(), name) == c.removed.end()) {
        expected.push_back(name);
      }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Remaining(), expected) << c.what;
  }
}

TEST_F(CleanLogTest, NonPositiveLogSizeCountsAsFiftyAndOddNamesCountAsZero) {
  Configure("corvanekit_", 7200, 0, 100);  // K = 100 / 50 = 2
  for (int i = 0; i <= 3; ++i) Add(fmt::format("corvanekit_20240507{}.log", i), seconds(10));
  Add("corvanekit_1.log", seconds(10));    // shorter than 13 characters
  Add("corvanekit_abc.log", seconds(10));  // no number
  Add("corvanekit_", seconds(10));         // the prefix alone
  // The newest number is 202405073, so 202405071, 2 below, stays and 202405070, 3 below, goes. The
  // three odd names count as 0, far below the limit, and go as well.
  CleanLogOnce(now_);
  EXPECT_EQ(Remaining(), (std::vector<std::string>{"corvanekit_202405071.log", "corvanekit_202405072.log",
                                                   "corvanekit_202405073.log"}));
}

TEST_F(CleanLogTest, AVeryLongRetentionKeepsEveryFile) {
  // This many seconds would overflow a 64-bit count of nanoseconds, and a cutoff that wrapped
  // round could select the file, which is over three years old.
  Configure("corvanekit_", std::numeric_limits<int64_t>::max(), 50, 500);
  Add("corvanekit_202405060.log", seconds(100000000));
  CleanLogOnce(now_);
  EXPECT_EQ(Remaining(), std::vector<std::string>{"corvanekit_202405060.log"});
}

TEST_F(CleanLogTest, TheFileBeingWrittenIsNeverRemoved) {
  // The cleaner looks where the logger writes; a negative total size and an
  // old modification time each select every file.
  config::Update([&](config::GlobalConfig& c) {
    c.Log.Logdir = log_dir_.path().string();
    c.Log.Logprefix = "test_";
    c.Log.Logretention = 3600;
    c.Log.Logsize = 50;
    // K = -50 / 50 = -1, which puts even the newest number beyond the limit.
    c.Log.Logtotalsize = -50;
  });
  const std::string current = log_dir_ / "test_202405070.log";
  // Without this check the test could pass with no file of the logger's at risk.
  ASSERT_TRUE(fs::exists(current));
  log_dir_.Write("test_202405060.log", "x");
  log_dir_.Write("test_202405061.log", "x");
  const auto old = std::chrono::system_clock::to_time_t(now_ - seconds(100000));
  const timespec times[2] = {{old, 0}, {old, 0}};
  // test_202405060.log is left out and keeps the time of its writing, so the count rule alone has
  // to remove it.
  for (const auto& name : {"test_202405061.log", "test_202405070.log"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (log_dir_ / name).c_str(), times, 0), 0);
  }
  CleanLogOnce(now_);
  EXPECT_EQ(FileNames(log_dir_.path()), std::vector<std::string>{"test_202405070.log"});
}

// Every name starts with an empty prefix, so the cleaner leaves the directory alone. The file
// survives although both its age and a K of 0 are set against it, and the retention is not raised
// from 60 to 3600 either.
TEST_F(CleanLogTest, AnEmptyPrefixRemovesNothing) {
  Configure("", 60, 50, 0);
  Add("corvanekit_202405060.log", seconds(100000));
  CleanLogOnce(now_);
  EXPECT_EQ(Remaining(), std::vector<std::string>{"corvanekit_202405060.log"});
  EXPECT_EQ(config::Current()->Log.Logretention, 60);
}

TEST_F(CleanLogTest, AMissingDirectoryIsLoggedAndTheNextRunTriesAgain) {
  const std::string missing = (dir_.path() / "missing").string();
  // Only the directory changes; the prefix and the retention of 7200 set in SetUp still apply, so
  // the file added later, aged 7201, is one second too old.
  config::Update([&](config::GlobalConfig& c) { c.Log.Logdir = missing; });
  CleanLogOnce(now_);
  fs::create_directory(missing);
  Add("missing/corvanekit_202405060.log", seconds(7201));
  CleanLogOnce(now_);
  EXPECT_TRUE(fs::is_empty(missing));
  EXPECT_EQ(LogText(), "[2024-05-07 12:00:00.0] [ERROR][cron][CleanLog] read log dir failed: open " + missing +
                           ": no such file or directory\n"
                           "[2024-05-07 12:00:00.0] [INFO][cron][CleanLog] remove log " +
                           missing + "/corvanekit_202405060.log success\n");
}

TEST_F(CleanLogTest, TaskRunsAtOnceThenEveryPeriodUntilStopped) {
  FakeClock clock(now_);
  Add("corvanekit_202405060.log", seconds(7201));
  {
    std::jthread task = StartLogCleaner(clock.AsClock(), std::chrono::milliseconds(10));
    ASSERT_TRUE(WaitUntil([&] { return Remaining().empty(); }));
    // Added only once the first file is gone, so its removal takes a further run of the task.
    Add("corvanekit_202405061.log", seconds(7201));
    ASSERT_TRUE(WaitUntil([&] { return Remaining().empty(); }));
  }  // stops and joins
  // Read outside the block, when the task has ended, because LogText closes the logger the task
  // writes to.
  const std::string log = LogText();
  EXPECT_NE(log.find("corvanekit_202405060.log success"), std::string::npos) << log;
  EXPECT_NE(log.find("corvanekit_202405061.log success"), std::string::npos) << log;
}

TEST_F(CleanLogTest, StoppingDoesNotWaitForTheNextPeriod) {
  auto task = std::make_shared<std::jthread>(StartLogCleaner(base::SystemClock(), std::chrono::hours(1)));
  task->request_stop();
  // Joined on a thread of its own, so a pause that ignored the stop request
  // fails the test instead of holding it for an hour.
  auto joined = std::make_shared<std::promise<void>>();
  // The thread holds its own shared pointers to the task and the promise, so both stay alive if
  // the wait below gives up and the test returns first.
  std::thread([task, joined] {
    task->join();
    joined->set_value();
  }).detach();
  EXPECT_EQ(joined->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace agent::app
