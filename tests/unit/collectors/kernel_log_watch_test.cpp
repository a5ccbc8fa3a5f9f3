/*
 * Exercises the watch that follows the kernel log, raises an alarm for lines matching a rule, and
 * records the last kernel line so that a restart can resume after it. Most tests run it on its own
 * thread against real files: they wait for the log message showing where reading began, append
 * lines, then poll the alarm and the record. The order matters, because lines present at a first
 * start are skipped. One test calls Handle directly, and two check the file names and the alarm on
 * their own.
 */
#include "collectors/kernel_log_watch.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/log_rotation.h"
#include "support/temp_dir.h"

namespace agent::collectors {
namespace {

using namespace std::chrono_literals;
using Counts = std::map<std::string, uint64_t, std::less<>>;

// The number ends the line, which keeps the lines distinct when the record is searched for. Its
// last digit also sets the seconds, so the timestamp stays valid for larger numbers: 12 gives
// 17:45:02.
std::string Oom(int n) {
  return "Dec 14 17:45:0" + std::to_string(n % 10) + " web1 kernel: [12.5] Out of memory: Kill process " +
         std::to_string(n);
}
// Differs in form from the line above: the day is padded with a space and there is no bracketed
// number after "kernel:". The watch has to accept both forms.
std::string Ext4(int n) {
  return "Dec  4 17:45:0" + std::to_string(n % 10) + " web1 kernel: EXT4-fs error " + std::to_string(n);
}
// A kernel line that fits no rule: it raises no alarm but still moves the record. The sshd line
// below it is no kernel line and leaves the record alone.
const std::string kQuiet = "Dec 14 17:45:01 web1 kernel: [12.6] usb 1-1: new device";
const std::string kSshd = "Dec 14 17:45:01 web1 sshd[42]: Accepted publickey";

// Opens the path anew at each call, so after a rotation the lines go to the file that now has this
// name, not to the renamed one.
void Append(const std::filesystem::path& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  for (const auto& line : lines) out << line << '\n';
}

class KernelLogWatchTest : public ::testing::Test {
 protected:
  // With the rules filled here, a watch begins reading as soon as it starts; the test of waiting
  // for rules uses an empty list of its own.
  KernelLogWatchTest() { rules_.Replace({{1, "Out of memory", "", "oom"}, {2, "EXT4-fs error", "", "fs"}}); }

  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      KernelLogWatch watch(messages_, record_, rules_, alarm_);
      watch.Run(stop, 10ms);
    });
  }

  // Waits until the log holds `text`, such as the skip worked out at an open.
  void WaitForLog(const std::string& text) {
    // The 20 s limit is reached only when something fails; otherwise the loop ends soon after the
    // text appears.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (capture_.Lines().find(text) == std::string::npos) {
      // A fatal assertion leaves this helper but not the test that called it, which carries on
      // with the failure recorded.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never logged: " << text;
      std::this_thread::sleep_for(5ms);
    }
  }

  // The record once it holds `want` (it is rewritten after the alarm).
  std::string WaitForRecord(const std::string& want) {
    // On timeout the last content read is returned, so the caller's comparison shows what the
    // record held instead.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string got = testing::ReadFile(record_);
    for (; got != want && std::chrono::steady_clock::now() < deadline; got = testing::ReadFile(record_)) {
      std::this_thread::sleep_for(5ms);
    }
    return got;
  }

  // Adds up the alarm's counts until they reach `want`; what was counted.
  Counts WaitFor(const Counts& want) {
    // Take empties the alarm, and the expected lines may be spread over several polls, so the
    // counts have to be summed. If too many matches arrive the total never equals the wanted one,
    // and the larger total is returned at the deadline.
    Counts total;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (total != want && std::chrono::steady_clock::now() < deadline) {
      for (const auto& [name, count] : alarm_.Take()) total[name] += count;
      std::this_thread::sleep_for(5ms);
    }
    return total;
  }

  testing::LogCapture capture_;
  testing::TempDir dir_;
  std::filesystem::path messages_ = dir_.path() / "messages";
  std::filesystem::path record_ = dir_.path() / "kernel.record";
  KlogRules rules_;
  KernelLogAlarm alarm_;
  // Declared last so that it is destroyed first: the thread is stopped and joined before the
  // rules, the alarm and the directory it uses go away.
  std::jthread thread_;
};

TEST_F(KernelLogWatchTest, LinesPresentAtTheFirstStartAreSkipped) {
  Append(messages_, {Oom(1), Ext4(2), kQuiet});
  Start();
  // The offset is the number of lines skipped. Appending before this message could make the new
  // line part of what is skipped.
  WaitForLog("not found kernel.record file offset: 3");
  Append(messages_, {Oom(3)});
  EXPECT_EQ(WaitFor({{"Out of memory", 1}}), (Counts{{"Out of memory", 1}}));
  EXPECT_EQ(WaitForRecord(Oom(3)), Oom(3));
  struct stat st {};
  ASSERT_EQ(::stat(record_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(KernelLogWatchTest, ARestartResumesAfterTheRecordedLine) {
  // The first occurrence of the recorded line decides.
  Append(messages_, {Oom(1), kQuiet, Oom(2), kQuiet, Ext4(3)});
  // The recorded line stands at positions 2 and 4. Resuming after the first leaves Oom(2) and
  // Ext4(3) to report; resuming after the second would lose Oom(2).
  std::ofstream(record_) << kQuiet;
  Start();
  EXPECT_EQ(WaitFor({{"Out of memory", 1}, {"EXT4-fs error", 1}}),
            (Counts{{"Out of memory", 1}, {"EXT4-fs error", 1}}));
  EXPECT_NE(capture_.Lines().find("firstopen or reopen, found [" + kQuiet + "] in messages offset: 2"),
            std::string::npos);
}

// The log was rotated while the agent was stopped: every line of the new
// file came after the recorded one.
TEST_F(KernelLogWatchTest, ARecordNotInTheFileMeansTheWholeFileIsNew) {
  // A record that is not found differs from having no record: here reading starts at the top, so
  // both Oom lines and the Ext4 line count, whereas without a record they would be skipped.
  std::ofstream(record_) << "a line long gone";
  Append(messages_, {Oom(1), kQuiet, Ext4(2), Oom(3)});
  Start();
  EXPECT_EQ(WaitFor({{"Out of memory", 2}, {"EXT4-fs error", 1}}),
            (Counts{{"Out of memory", 2}, {"EXT4-fs error", 1}}));
  EXPECT_EQ(WaitForRecord(Oom(3)), Oom(3));
}

TEST_F(KernelLogWatchTest, NewLinesAreReportedOnceAfterEachRotation) {
  Append(messages_, {Oom(1), kQuiet, Ext4(2), kQuiet, kQuiet});
  Start();
  WaitForLog("not found kernel.record file offset: 5");
  Append(messages_, {Oom(3)});
  ASSERT_EQ(WaitFor({{"Out of memory", 1}}), (Counts{{"Out of memory", 1}}));
  // One watch lives through the rotations in turn. The alarm is emptied while waiting, so the
  // counts expected in a round cover that round's lines alone.
  for (const auto& rotation : testing::LogRotations()) {
    SCOPED_TRACE(rotation.name);
    rotation.rotate(messages_);
    // Several lines may land before the watch sees the new file.
    Append(messages_, {Oom(4), Oom(5), Ext4(6)});
    EXPECT_EQ(WaitFor({{"Out of memory", 2}, {"EXT4-fs error", 1}}),
              (Counts{{"Out of memory", 2}, {"EXT4-fs error", 1}}));
    // Appended after the first batch was counted, so these lines test following a file the watch
    // has already reopened.
    Append(messages_, {kQuiet, Ext4(7)});
    EXPECT_EQ(WaitFor({{"EXT4-fs error", 1}}), (Counts{{"EXT4-fs error", 1}}));
    // The record is written after the alarm, so waiting for it lets the watch finish this round
    // before the next rotation.
    EXPECT_EQ(WaitForRecord(Ext4(7)), Ext4(7));
  }
}

TEST_F(KernelLogWatchTest, BadInputIsIgnoredAndNeverStopsTheWatch) {
  Append(messages_, {kQuiet});
  Start();
  WaitForLog("not found kernel.record file offset: 1");
  // Between two good lines stand another program's line, raw bytes, a line without a date, an
  // empty line, a kernel line of over 1 MiB and one without a message. Ext4(2) comes last, so
  // counting it shows that the watch got past them.
  Append(messages_,
         {Oom(1), kSshd, std::string("\x00\x01\xff garbage \x7f", 14), "no date here", "",
          "Dec 14 17:45:01 web1 kernel: " + std::string(1 << 20, 'x'), "Dec 14 17:45:01 web1 kernel:", Ext4(2)});
  EXPECT_EQ(WaitFor({{"Out of memory", 1}, {"EXT4-fs error", 1}}),
            (Counts{{"Out of memory", 1}, {"EXT4-fs error", 1}}));
  EXPECT_EQ(WaitForRecord(Ext4(2)), Ext4(2));
}

TEST_F(KernelLogWatchTest, NothingIsReadUntilTheRulesAreReady) {
  KlogRules late;
  Append(messages_, {Oom(1)});
  // Built by hand instead of through Start() so that the watch uses the local, still empty list.
  thread_ = std::jthread([&](std::stop_token stop) {
    KernelLogWatch watch(messages_, record_, late, alarm_);
    watch.Run(stop, 10ms);
  });
  Append(messages_, {Oom(2)});
  // That nothing happens cannot be waited for, so the test gives the watch the time of about ten
  // 10 ms polls.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(record_));
  EXPECT_TRUE(alarm_.Take().empty());
  late.Replace({{1, "Out of memory", "", "oom"}});
  WaitForLog("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  // Both lines were there when following began.
  WaitForLog("not found kernel.record file offset: 2");
  Append(messages_, {Oom(3)});
  EXPECT_EQ(WaitFor({{"Out of memory", 1}}), (Counts{{"Out of memory", 1}}));
  // The member thread would outlive the local list it refers to, so it is stopped here, before
  // that list is destroyed.
  thread_ = {};
}

TEST_F(KernelLogWatchTest, HandleLeavesTheRecordForOtherLinesAndGoesOnWhenItCannotWrite) {
  Append(messages_, {kQuiet});
  // Run is not called: the lines are handed over on the test's own thread, so their effects can be
  // checked at once, without polling.
  KernelLogWatch watch(messages_, record_, rules_, alarm_);
  std::ofstream(record_) << "no such line";
  watch.Handle({"not a kernel line", 1, true});
  watch.Handle({Oom(1), 2, true});
  watch.Handle({kSshd, 3, true});
  watch.Handle({"garbage", 4, true});
  // Of the four lines just handled only Oom(1) is a kernel line, so it alone replaced the old
  // record, and the two after it did not.
  EXPECT_EQ(testing::ReadFile(record_), Oom(1));
  // A shorter line replaces the record whole.
  watch.Handle({kQuiet, 5, true});
  // This line fits no rule, yet it becomes the record: the record follows the last kernel line,
  // not the last match.
  EXPECT_EQ(testing::ReadFile(record_), kQuiet);

  // The parent directory does not exist, so saving the record fails with a logged error while
  // matches are still counted.
  KernelLogWatch unwritable(messages_, dir_.path() / "absent" / "kernel.record", rules_, alarm_);
  unwritable.Handle({Ext4(2), 1, true});
  unwritable.Handle({Ext4(3), 2, true});
  // Both watches feed the same alarm: one Oom line from the first and two Ext4 lines from the
  // second.
  EXPECT_EQ(alarm_.Take(), (Counts{{"Out of memory", 1}, {"EXT4-fs error", 2}}));
  const auto lines = capture_.Lines();
  EXPECT_NE(lines.find("[sys][CollectKernelLog] Save log time failed,error: open "), std::string::npos) << lines;
}

TEST(KernelLogFilesOf, DefaultLogAndRecordInTheLogDirectory) {
  // An empty log setting falls back to /var/log/messages, and an empty directory to the relative
  // "log". A trailing slash on the directory does not produce a double one in the record's path.
  struct Case {
    const char* klog_file;
    const char* logdir;
    const char* messages;
    const char* record;
  } cases[] = {
      {"", "", "/var/log/messages", "log/kernel.record"},
      {"/var/log/kern.log", "/var/log/agent", "/var/log/kern.log", "/var/log/agent/kernel.record"},
      {"", "/var/log/agent/", "/var/log/messages", "/var/log/agent/kernel.record"},
  };
  for (const auto& c : cases) {
    config::GlobalConfig cfg;
    cfg.Collector.KlogFile = c.klog_file;
    cfg.Log.Logdir = c.logdir;
    const auto files = KernelLogFilesOf(cfg);
    EXPECT_EQ(files.messages, c.messages) << c.klog_file << " " << c.logdir;
    EXPECT_EQ(files.record, c.record) << c.klog_file << " " << c.logdir;
  }
}

TEST(KernelLogAlarm, CountsPerNameAndStartsAgainAfterTake) {
  KernelLogAlarm alarm;
  EXPECT_TRUE(alarm.Take().empty());
  alarm.Append("oom");
  alarm.Append("fs");
  alarm.Append("oom");
  // Take hands the counts over and clears them, so the call after it finds nothing. The two oom
  // matches are summed although fs came between them.
  EXPECT_EQ(alarm.Take(), (Counts{{"fs", 1}, {"oom", 2}}));
  EXPECT_TRUE(alarm.Take().empty());
}

}  // namespace
}  // namespace agent::collectors
