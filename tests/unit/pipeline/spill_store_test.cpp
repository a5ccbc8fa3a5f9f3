/*
 * Checks how SpillStore turns batches of metric values into files of JSON lines, using real
 * temporary directories but a settable clock and a virtual timer. The clock decides which file a
 * batch joins, since files are named by the second they were begun and are replaced once older
 * than Splittime. The timer drives the expiry of the per-file writing flags. The later tests make
 * directories, opens and writes fail, and compare the logged number of lost values with what
 * reached the disk.
 */
#include "pipeline/spill_store.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/wire_forms.h"
#include "support/log_capture.h"
#include "support/sample_values.h"
#include "support/scoped_config.h"
#include "support/settable_clock.h"
#include "support/temp_dir.h"
#include "support/virtual_timer.h"

namespace agent::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int64_t kT = testing::kSampleTimestamp;
using testing::JsonLines;
using testing::SampleBatch;
using testing::SampleValue;

// Sorted because directory iteration has no defined order, while ElementsAre compares position by
// position.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string Name(int64_t t) { return std::to_string(t); }

class SpillStoreTest : public ::testing::Test {
 protected:
  // The previous override is destroyed before the next one is built, so two of them never overlap.
  void Configure(int64_t splittime) {
    config_.reset();
    config_.emplace([&](config::GlobalConfig& c) {
      c.Resender.Splittime = splittime;
      c.Resender.Retentiontime = 3600;
    });
  }
  void SetUp() override { Configure(60); }

  testing::TempDir tmp_;
  testing::SettableClock clock_{kT};
  testing::VirtualTimer timer_;
  // Declared after the clock and timer it is built from, so it is destroyed before them. It is
  // also built before SetUp fills config_, so tests depend on the store reading Splittime when it
  // is used, not when it is constructed.
  SpillStore store_{clock_.clock(), timer_};
  std::optional<testing::ScopedConfig> config_;
};

TEST_F(SpillStoreTest, BatchesShareAFileWhileItIsYoungerThanSplittime) {
  const std::string dir = tmp_ / "spill/main";  // parents missing too
  store_.Store(dir, SampleBatch(0, 2));
  clock_.Advance(10);
  store_.Store(dir, SampleBatch(2, 3));
  clock_.Advance(50);  // exactly splittime: still the same file
  store_.Store(dir, SampleBatch(5, 1));
  EXPECT_THAT(Entries(dir), ElementsAre(Name(kT)));
  EXPECT_EQ(testing::ReadFile(dir + "/" + Name(kT)), JsonLines(SampleBatch(0, 6)));

  // The file is now 10 + 50 + 1 = 61 seconds old, one more than Splittime, so the next batch
  // begins a file named after the current second.
  clock_.Advance(1);
  store_.Store(dir, SampleBatch(6, 1));
  EXPECT_THAT(Entries(dir), ElementsAre(Name(kT), Name(kT + 61)));
  EXPECT_EQ(testing::ReadFile(dir + "/" + Name(kT + 61)), JsonLines(SampleBatch(6, 1)));

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the directory must be 0755 and the file 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
  ASSERT_EQ(::stat((dir + "/" + Name(kT)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(SpillStoreTest, NewFileOrNewestFileByAge) {
  testing::LogCapture log;
  struct Case {
    const char* name;
    bool exists;
    std::vector<std::string> entries;
    std::string want;
  };
  // With Splittime 60, an age of exactly 60 seconds still reuses the file and 61 does not. In the
  // last case the zero-padded name stands for a time only 10 seconds ago, yet it is not picked,
  // and the plain name is 100 seconds old, so a new file is begun.
  const Case cases[] = {
      {"missing directory", false, {}, Name(kT)},
      {"empty directory", true, {}, Name(kT)},
      {"newest within splittime", true, {Name(kT - 100), Name(kT - 60)}, Name(kT - 60)},
      {"newest too old", true, {Name(kT - 61)}, Name(kT)},
      {"only foreign names", true, {"readme"}, Name(kT)},
      {"newest has a leading zero", true, {Name(kT - 100), "0" + Name(kT - 10)}, Name(kT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp_ / c.name;
    if (c.exists) {
      fs::create_directories(dir);
      for (const auto& e : c.entries) tmp_.Write(std::string(c.name) + "/" + e, "{}\n");
    }
    SpillStore store(clock_.clock(), timer_);  // as after a restart
    EXPECT_EQ(store.FileToAppendTo(dir), c.want);
    // The file must exist as soon as its name is returned, before any value is appended, even
    // where the directory was missing.
    EXPECT_TRUE(fs::exists(dir + "/" + c.want));
  }
  EXPECT_THAT(log.Lines(), HasSubstr("[cache][getDataFileName] Invalid file Name: readme, err: parsing \"readme\": "
                                     "invalid syntax\n"));
}

TEST_F(SpillStoreTest, ValuesWithoutJsonFormBecomeEmptyLines) {
  // The very long tag checks that a line of more than 10000 characters is written whole.
  auto long_tags = SampleValue(3);
  long_tags.set_tags(std::string(10000, 't'));
  const std::vector<metrics::MetricValue> values = {SampleValue(0), SampleValue(1, std::nan("")),
                                                    SampleValue(2, -std::numeric_limits<double>::infinity()),
                                                    long_tags};
  const std::string path = tmp_ / "42";
  store_.AppendToFile(path, values);
  EXPECT_EQ(testing::ReadFile(path), backend::ToJsonText(values[0]) + "\n\n\n" + backend::ToJsonText(long_tags) + "\n");
}

TEST_F(SpillStoreTest, GraySpillUnderTheSharedNameCreatesItsDirectory) {
  const std::string main = tmp_ / "main";
  const std::string gray = tmp_ / "deep/gray";
  store_.Store(main, SampleBatch(0, 1));
  clock_.Advance(5);
  store_.Store(gray, SampleBatch(1, 2));  // within splittime of the main file: same name
  // The gray file is called kT, not kT + 5: the name chosen for the main directory is carried
  // over, so the gray directory must be created although no new name is due.
  EXPECT_THAT(Entries(gray), ElementsAre(Name(kT)));
  EXPECT_EQ(testing::ReadFile(gray + "/" + Name(kT)), JsonLines(SampleBatch(1, 2)));
}

TEST_F(SpillStoreTest, BeginningAFileNeverTruncatesOne) {
  // With a negative splittime even a file of the current second counts as
  // too old, so the new file gets the name of an existing one.
  Configure(-1);
  const std::string dir = tmp_ / "main";
  tmp_.Write("main/" + Name(kT), JsonLines(SampleBatch(0, 1)));
  store_.Store(dir, SampleBatch(1, 1));
  EXPECT_EQ(testing::ReadFile(dir + "/" + Name(kT)), JsonLines(SampleBatch(0, 2)));
}

TEST_F(SpillStoreTest, WithoutADirectoryNothingIsWrittenAnywhere) {
  testing::LogCapture log;
  const fs::path cwd = fs::current_path();
  // Working from an empty directory exposes a write to a relative path, and the check of the root
  // directory exposes an empty directory name joined with "/". The old working directory is
  // restored before the checks because it belongs to the whole process.
  fs::current_path(tmp_.path());
  store_.Store("", SampleBatch(0, 2));
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists("/" + Name(kT)));
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
  EXPECT_THAT(log.Lines(), HasSubstr("[cache][startToStore] no spill directory configured, 2 values lost\n"));
}

TEST_F(SpillStoreTest, WritingFlagsExpireAfterAnHour) {
  auto& states = store_.file_states();
  EXPECT_FALSE(states.GetFileState("100"));
  states.ModifyFileState("100", FileOperate::Lock);
  EXPECT_TRUE(states.GetFileState("100"));
  states.ModifyFileState("100", FileOperate::UnLock);
  EXPECT_FALSE(states.GetFileState("100"));

  states.ModifyFileState("100", FileOperate::Lock);
  timer_.Advance(59min);
  // Reading the flag does not renew it: the lock still runs out one minute later, 60 minutes after
  // it was set.
  EXPECT_TRUE(states.GetFileState("100"));
  timer_.Advance(1min);
  EXPECT_FALSE(states.GetFileState("100")) << "a flag not renewed for an hour is gone";

  store_.AppendToFile(tmp_ / "200", SampleBatch(0, 1));
  EXPECT_FALSE(states.GetFileState("200")) << "released once the write is done";
}

TEST_F(SpillStoreTest, FailuresAreLoggedOnceWithTheValuesLost) {
  testing::LogCapture log;
  // A regular file in the place of a parent directory makes both mkdir and open fail with "not a
  // directory", even for root, whom permission bits would not stop.
  tmp_.Write("plain", "");
  const std::string blocked = tmp_ / "plain/spill";
  store_.Store(blocked, SampleBatch(0, 1));
  // Opening /dev/full succeeds and writing to it fails with "no space left on device", so this
  // reaches the write error rather than the open error.
  store_.AppendToFile("/dev/full", SampleBatch(0, 2));

  const std::string lines = log.Lines();
  EXPECT_THAT(lines, HasSubstr("[cache][getDataFileName] Create directory: " + blocked + ", err: mkdir " + blocked +
                               ": not a directory\n"));
  EXPECT_THAT(lines, HasSubstr("[cache][storeThroughBuff] failed to open write file: open " + blocked +
                               "/0: not a directory, 1 values lost\n"));
  EXPECT_THAT(lines, HasSubstr("[ERROR][cache][storeThroughBuff] Write data error: write /dev/full: no space left on "
                               "device, 2 values lost\n"));
}

// A spill file system of a few pages, mounted for the test (root only).
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    // A failed mount is only remembered, not thrown, so that the test can skip itself when it
    // lacks the rights.
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=16k") == 0;
  }
  ~SmallFileSystem() {
    // A lazy unmount succeeds even while a file on it is still open. The object is local to the
    // test body, so this happens before the fixture removes the temporary directory around it.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A full disk tears no line: the file ends with the last whole line, and the
// log names how many values did not fit, so it accounts for every one.
TEST_F(SpillStoreTest, AFullDiskKeepsWholeLinesAndCountsTheRest) {
  SmallFileSystem disk(tmp_ / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  testing::LogCapture log;
  const std::string path = tmp_ / "disk/100";
  store_.AppendToFile(path, SampleBatch(0, 10));  // fits
  store_.AppendToFile(path, SampleBatch(10, 1000));

  const std::string text = testing::ReadFile(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  size_t kept = 0;
  // Each pass handles the text up to the next newline and moves just past it. For "a\nb\n" the
  // ends are 1 and 3, the search from 4 finds nothing, and kept is 2.
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1, ++kept) {
    metrics::MetricValue v;
    EXPECT_TRUE(backend::FromJsonText(text.substr(at, end - at), v).has_value()) << "torn line " << kept;
  }
  // More than 10 lines shows that part of the second batch was written, and fewer than 1010 that
  // the disk really filled up; otherwise the checks below would prove little.
  ASSERT_GT(kept, 10u);
  ASSERT_LT(kept, 1010u);
  EXPECT_THAT(log.Lines(), HasSubstr("[ERROR][cache][storeThroughBuff] Write data error: write " + path +
                                     ": no space left on device, " + std::to_string(1010 - kept) +
                                     " values lost\n"));
  // Searching again from just past the first match finds nothing if the whole failure was logged
  // as a single message.
  const std::string lines = log.Lines();
  EXPECT_EQ(lines.find("storeThroughBuff", lines.find("storeThroughBuff") + 1), std::string::npos) << lines;
}

}  // namespace
}  // namespace agent::pipeline
