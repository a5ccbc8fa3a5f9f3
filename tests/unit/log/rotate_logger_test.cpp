/*
 * Checks which file a RotateLogger writes to, and when it moves to another. ParseIdx and LogName
 * are tested first, as the two directions between a file name and its index; NewRotateLogger uses
 * the files already present to choose where to start. The fixture tests then drive Output by a
 * hand-set clock through the causes of a change: size, a deleted file and a new date. Writing is
 * asynchronous, so tests call Close, or poll with WaitUntil, before they rely on what a file
 * holds.
 */
#include "log/rotate_logger.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_test_support.h"
#include "support/temp_dir.h"

namespace agent::log {
namespace {

namespace fs = std::filesystem;
using agent::testing::ReadFile;
using agent::testing::TempDir;
using testing::FakeClock;
using testing::FileNames;
using testing::LocalTimePoint;
using testing::WaitUntil;

constexpr const char* kPrefix = "corvanekit_";
constexpr const char* kSuffix = ".log";

TEST(ParseIdx, ReadsTheIndexAfterTheDate) {
  struct Case {
    std::string name, dir, prefix, suffix;
    // Holds either the index or the exact error text, so one comparison covers both outcomes. The
    // first eight digits are the date and the rest is the index: 2024050712 gives 12, while
    // 2024057 is too short for a date. Eleven nines are refused although an int64_t could hold
    // them.
    std::expected<int64_t, std::string> idx;
  } cases[] = {
      {"log/corvanekit_202405070.log", "log", kPrefix, kSuffix, 0},
      {"log/corvanekit_2024050712.log", "log", kPrefix, kSuffix, 12},
      {"./corvanekit_202405073.log", ".", kPrefix, kSuffix, 3},
      // The root directory arrives as "" once its "/" is removed.
      {"/corvanekit_202405074.log", "", kPrefix, kSuffix, 4},
      // Unescaped suffix: "." matches any character.
      {"log/corvanekit_202405075xlog", "log", kPrefix, kSuffix, 5},
      {"log/corvanekit_20240507x.log", "log", kPrefix, kSuffix,
       std::unexpected("parse idx failed: invalid index \"x\"")},
      {"log/corvanekit_20240507.log", "log", kPrefix, kSuffix, std::unexpected("parse idx failed: invalid index \"\"")},
      {"log/corvanekit_2024050799999999999.log", "log", kPrefix, kSuffix,
       std::unexpected("parse idx failed: invalid index \"99999999999\"")},
      {"log/corvanekit_2024057.log", "log", kPrefix, kSuffix, std::unexpected("parse idx failed: invalid format")},
      {"log/other_202405070.log", "log", kPrefix, kSuffix, std::unexpected("parse idx failed: invalid format")},
      {"log/corvanekit_202405070.log", "log", "corvanekit_(", kSuffix,
       std::unexpected("parse idx failed: invalid format")},
      {"/tmp/corvanekit_202405070.log", "/var/agent", kPrefix, kSuffix, std::unexpected("invalid log filename")},
      {"log", "log", kPrefix, kSuffix, std::unexpected("invalid log filename")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseIdx(c.name, c.dir, c.prefix, c.suffix), c.idx) << c.name;
  }
}

TEST(LogName, CarriesTheLocalDateAndTheIndex) {
  const auto at = LocalTimePoint(2024, 5, 7, 23, 59, 59);
  EXPECT_EQ(LogName("log", kPrefix, kSuffix, 0, at), "log/corvanekit_202405070.log");
  EXPECT_EQ(LogName("log", kPrefix, kSuffix, 12, at), "log/corvanekit_2024050712.log");
  // Ends right after the date, so it is the common start of the day's names whatever their index.
  EXPECT_EQ(TodayLogPrefix("log", kPrefix, at), "log/corvanekit_20240507");
}

// Sets the time explicitly, since files written one after another would get times the test does
// not control. A failing ASSERT leaves this helper but not the test that called it.
void SetMtime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct ExistingFile {
  std::string name;
  std::size_t size;
  int64_t mtime;
};

TEST(NewRotateLogger, StartsAtTheIndexOfTodaysLatestFileOrTheNextWhenItIsFull) {
  const auto today = LocalTimePoint(2024, 5, 7, 12, 0, 0);
  // The limit itself still fits: a file of 100 bytes is continued, one of 101 moves the index on
  // by one.
  constexpr int64_t kSize = 100;
  struct Case {
    std::string what;
    std::vector<ExistingFile> files;
    int64_t idx;
  } cases[] = {
      {"no file", {}, 0},
      {"small file", {{"corvanekit_202405073.log", 10, 1000}}, 3},
      {"file of exactly the size", {{"corvanekit_202405073.log", kSize, 1000}}, 3},
      {"oversized file", {{"corvanekit_202405073.log", kSize + 1, 1000}}, 4},
      {"latest modified wins over the larger index",
       {{"corvanekit_2024050711.log", 10, 1000}, {"corvanekit_202405072.log", 10, 2000}},
       2},
      {"equal times: the later name",
       {{"corvanekit_202405071.log", 10, 1000}, {"corvanekit_202405072.log", 10, 1000}},
       2},
      {"unparsable index counts as 0", {{"corvanekit_20240507x.log", 10, 1000}}, 0},
      {"unparsable and oversized", {{"corvanekit_20240507x.log", kSize + 1, 1000}}, 1},
      {"yesterday's files do not count", {{"corvanekit_202405069.log", kSize + 1, 1000}}, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) SetMtime(dir.Write(f.name, std::string(f.size, 'x')), f.mtime);
    FakeClock clock(today);
    // The directory is passed with a trailing slash, so the cases with files also show that this
    // spelling still finds them.
    auto logger = NewRotateLogger(dir.path().string() + "/", kPrefix, kSuffix, kSize, clock.AsClock());
    ASSERT_TRUE(logger.has_value()) << c.what << ": " << logger.error();
    EXPECT_EQ((*logger)->idx(), c.idx) << c.what;
    // The file must exist before anything is logged, so opening it is part of construction.
    EXPECT_TRUE(fs::exists(LogName(dir.path().string(), kPrefix, kSuffix, c.idx, today))) << c.what;
  }
}

TEST(NewRotateLogger, FailsWhenTheDirectoryCannotBeCreated) {
  TempDir dir;
  // A plain file as parent makes the mkdir fail for root too, which missing permissions would not.
  const std::string file = dir.Write("plain", "");
  auto logger = NewRotateLogger(file + "/logs", kPrefix, kSuffix, 100);
  ASSERT_FALSE(logger.has_value());
  EXPECT_EQ(logger.error(), "mkdir " + file + "/logs: not a directory");
}

// Gives each test its own directory and clock. The clock handed to the logger points at clock_, so
// a logger must not outlive the fixture; the tests keep theirs in local variables. today_ is
// declared before clock_ because it initializes it.
class RotateLoggerTest : public ::testing::Test {
 protected:
  std::unique_ptr<RotateLogger> Open(int64_t size) {
    auto logger = NewRotateLogger(dir_.path().string(), kPrefix, kSuffix, size, clock_.AsClock());
    // EXPECT and a null result, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(logger.has_value());
    return logger ? std::move(*logger) : nullptr;
  }
  std::string NameOf(int64_t idx, base::TimePoint at) const {
    return LogName(dir_.path().string(), kPrefix, kSuffix, idx, at);
  }

  const base::TimePoint today_ = LocalTimePoint(2024, 5, 7, 12, 0, 0);
  TempDir dir_;
  FakeClock clock_{today_};
};

TEST_F(RotateLoggerTest, SizeIsCheckedOnEveryHundredthCallOnly) {
  auto logger = Open(10);
  for (int i = 1; i <= 99; ++i) logger->Output(kInfo, "line " + std::to_string(i));
  // The file is far past 10 bytes, but only the hundredth call looks.
  ASSERT_TRUE(WaitUntil([&] { return fs::file_size(NameOf(0, today_)) >= 10; }));
  EXPECT_EQ(logger->idx(), 0);
  logger->Output(kInfo, "line 100");
  EXPECT_EQ(logger->idx(), 1);
  // Stops one call short of the next check at 200, so file 1 may also grow past 10 bytes without a
  // move.
  for (int i = 101; i <= 199; ++i) logger->Output(kInfo, "line " + std::to_string(i));
  EXPECT_EQ(logger->idx(), 1);
  logger->Close();

  const std::string first = ReadFile(NameOf(0, today_));
  const std::string second = ReadFile(NameOf(1, today_));
  EXPECT_NE(first.find("line 99\n"), std::string::npos);
  EXPECT_EQ(first.find("line 100\n"), std::string::npos);
  // rfind from position 0 matches at the very start or not at all, so this is a starts-with test.
  EXPECT_EQ(second.rfind("[2024-05-07 12:00:00.0] [INFO]line 100\n", 0), 0u);
  EXPECT_NE(second.find("line 199\n"), std::string::npos);
  EXPECT_EQ(logger->cnt(), 199u);
}

TEST_F(RotateLoggerTest, StaysOnTheFileWhileItIsBelowTheSize) {
  auto logger = Open(1 << 20);
  // 300 calls pass the size check three times, each time far below 1 MiB.
  for (int i = 0; i < 300; ++i) logger->Output(kInfo, "x");
  logger->Close();
  EXPECT_EQ(logger->idx(), 0);
  EXPECT_EQ(FileNames(dir_.path()), std::vector<std::string>{"corvanekit_202405070.log"});
}

TEST_F(RotateLoggerTest, ADeletedFileIsReopenedUnderTheSameName) {
  auto logger = Open(1 << 20);
  logger->Output(kInfo, "before");
  ASSERT_TRUE(fs::remove(NameOf(0, today_)));
  // This is just the second call, so a missing file is noticed without waiting for the hundredth.
  // The line before it went to the removed file and is gone.
  logger->Output(kInfo, "after");
  logger->Close();
  EXPECT_EQ(ReadFile(NameOf(0, today_)), "[2024-05-07 12:00:00.0] [INFO]after\n");
}

TEST_F(RotateLoggerTest, MidnightMovesToTheNewDateKeepingTheIndex) {
  const auto before = LocalTimePoint(2024, 5, 7, 23, 59, 59);
  const auto after = LocalTimePoint(2024, 5, 8, 0, 0, 1);
  clock_.Set(before);
  // Makes the logger start at 2, so that keeping the index over midnight can be told from starting
  // again at 0.
  dir_.Write("corvanekit_202405072.log", "");
  auto logger = Open(1 << 20);
  ASSERT_EQ(logger->idx(), 2);
  logger->Output(kInfo, "late");
  // The logger is not told of the new day; the next Output has to see it from the clock.
  clock_.Set(after);
  logger->Output(kInfo, "early");
  logger->Close();
  EXPECT_EQ(logger->idx(), 2);
  EXPECT_EQ(ReadFile(NameOf(2, before)), "[2024-05-07 23:59:59.0] [INFO]late\n");
  EXPECT_EQ(ReadFile(NameOf(2, after)), "[2024-05-08 00:00:01.0] [INFO]early\n");
}

TEST_F(RotateLoggerTest, AFailedReopenKeepsLoggingAndALaterCheckRetries) {
  auto logger = Open(1 << 20);
  logger->Output(kInfo, "first");
  // Replace the directory by a plain file: the reopen cannot create it.
  fs::remove_all(dir_.path());
  { std::ofstream(dir_.path()) << ""; }
  logger->Output(kInfo, "lost with the old file");
  // Frees the path again, so the next call can create both the directory and the file.
  fs::remove(dir_.path());
  logger->Output(kInfo, "back");
  logger->Close();
  EXPECT_EQ(ReadFile(NameOf(0, today_)), "[2024-05-07 12:00:00.0] [INFO]back\n");
}

TEST_F(RotateLoggerTest, LinesBelowTheLevelStillCountAsCalls) {
  auto logger = Open(1 << 20);
  logger->SetLevel(kError);
  logger->Output(kWarn, "warn");
  logger->Output(kError, "error");
  logger->Close();
  EXPECT_EQ(logger->cnt(), 2u);
  EXPECT_EQ(ReadFile(NameOf(0, today_)), "[2024-05-07 12:00:00.0] [ERROR]error\n");
  // After Close a line is refused, and the refused call is not counted, unlike one dropped for its
  // level.
  EXPECT_FALSE(logger->Output(kError, "after close"));
  EXPECT_EQ(logger->cnt(), 2u);
}

TEST_F(RotateLoggerTest, NoLineIsLostWhileConcurrentCallersRotateFiles) {
  // Small enough for many moves: 4 x 1500 = 6000 calls reach the size check 60 times.
  auto logger = Open(2048);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1500;
  {
    // The jthreads join at the end of this block, so each Output has returned before Close, after
    // which lines would be refused.
    std::vector<std::jthread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&logger, t] {
        for (int i = 0; i < kPerThread; ++i) {
          logger->Output(kInfo, std::to_string(t) + ":" + std::to_string(i));
        }
      });
    }
  }
  logger->Close();
  // Without at least one move, the line count below would say nothing about rotation.
  EXPECT_GT(logger->idx(), 0);
  std::size_t lines = 0;
  for (const auto& name : FileNames(dir_.path())) {
    const std::string content = ReadFile(dir_.path() / name);
    // The messages hold no line feed, so counting line feeds counts lines; the sum over the files
    // must be 6000.
    lines += static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace agent::log
