/*
 * Checks the reading of a growing log file, from cutting bytes into lines (LineSplitter) through
 * following a file by name (TailFollower) to looking up line numbers in a file at rest (FindLine,
 * CountLines). The follower tests run it on a second thread through Followed, change the file from
 * the test and wait until enough lines have arrived. Line numbers start again at 1 in a new file,
 * and all parts cut long lines in the same way, so that their numbers agree.
 */
#include "host/tail_follower.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/log_rotation.h"
#include "support/temp_dir.h"

namespace agent::host {
namespace {

using testing::TempDir;

// A copy of a delivered line that tests can keep and compare after the callback has returned.
struct Got {
  std::string text;
  uint64_t number = 0;
  bool reopened = false;
  bool operator==(const Got&) const = default;
};

// Used by gtest to print a failed comparison. The text is cut to 40 bytes because one test
// compares lines of a mebibyte.
std::ostream& operator<<(std::ostream& out, const Got& got) {
  return out << "{\"" << got.text.substr(0, 40) << "\" (" << got.text.size() << " bytes), " << got.number << ", "
             << (got.reopened ? "reopened" : "first open") << "}";
}

void Append(const std::filesystem::path& path, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // text is in the file when the function returns.
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Runs a follower in a thread of its own and keeps what it delivers; `also`
// runs on the follower's thread after each line is kept.
class Followed {
 public:
  explicit Followed(std::filesystem::path path, std::size_t max_line = kMaxLogLine,
                    std::function<void(const TailLine&)> also = {})
      : follower_(std::move(path), max_line), also_(std::move(also)), thread_([this](std::stop_token stop) {
          auto result = follower_.Follow(stop, [this](const TailLine& line) {
            {
              // The lock covers only the list. It is released before `also` runs, so a slow
              // callback does not block a test that is waiting.
              const std::lock_guard lock(mutex_);
              lines_.push_back({std::string(line.text), line.number, line.reopened});
              changed_.notify_all();
            }
            if (also_) also_(line);
          });
          // The result and the flag are set under one lock, so whoever sees ended_ also sees the
          // final result.
          const std::lock_guard lock(mutex_);
          result_ = result;
          ended_ = true;
          changed_.notify_all();
        }) {}

  // Everything delivered once there are at least `count` lines.
  std::vector<Got> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The wait ends early when the follower has ended, since no more lines can come. After 20
    // seconds it returns what there is, possibly fewer than `count`, so callers have to check what
    // they get.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= count || ended_; });
    return lines_;
  }

  std::expected<void, std::string> Ended() {
    std::unique_lock lock(mutex_);
    // If the wait runs out, result_ still holds its initial success, so a test that expects an
    // error fails instead of hanging.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return ended_; });
    return result_;
  }

 private:
  TailFollower follower_;
  std::function<void(const TailLine&)> also_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Got> lines_;
  bool ended_ = false;
  std::expected<void, std::string> result_;
  // Has to stay the last member. It starts running inside the constructor and uses the others, so
  // they must exist before it, and its destructor, which runs first, asks for a stop and joins
  // while they are still alive.
  std::jthread thread_;
};

TEST(LineSplitter, SplitsPiecesAndCutsLongLines) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;  // after a final Flush
  };
  // The limit is 10 bytes. In the sixth row the line is full after two pieces, so "abc" and "def"
  // are dropped up to the line feed and "x" is a line of its own. In the last row the line feed
  // comes alone after exactly ten bytes and must not give an extra empty line.
  const Case cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"ab", "c\nd", "e\n"}, {"abc", "de"}},
      {{"\n\n"}, {"", ""}},
      {{"tail"}, {"tail"}},
      {{"0123456789abc\nshort\n"}, {"0123456789", "short"}},
      {{"01234", "56789", "abc", "def\nx\n"}, {"0123456789", "x"}},
      {{"0123456789", "\n"}, {"0123456789"}},
  };
  for (const auto& c : cases) {
    LineSplitter splitter(10);
    std::vector<std::string> got;
    // Copies the view into a string, so that the result does not depend on how long the splitter
    // keeps its buffer.
    const auto keep = [&](std::string_view line) { got.emplace_back(line); };
    for (const auto& piece : c.pieces) splitter.Feed(piece, keep);
    splitter.Flush(keep);
    EXPECT_EQ(got, c.lines) << c.pieces.front();
  }
}

TEST(TailFollower, ReadsFromTheStartAndWaitsForWholeLines) {
  TempDir dir;
  const auto path = dir.Write("messages", "a\nb\n");
  Followed followed(path);
  EXPECT_EQ(followed.WaitFor(2), (std::vector<Got>{{"a", 1, false}, {"b", 2, false}}));
  Append(path, "c");
  Append(path, "c2\n");
  Append(path, "d\n");
  EXPECT_EQ(followed.WaitFor(4),
            (std::vector<Got>{{"a", 1, false}, {"b", 2, false}, {"cc2", 3, false}, {"d", 4, false}}));
}

TEST(TailFollower, FollowsTheNameAcrossRotations) {
  for (const auto& rotation : testing::LogRotations()) {
    SCOPED_TRACE(rotation.name);
    TempDir dir;
    const auto path = dir.Write("messages", "old line one\nold line two\nold line three\n");
    Followed followed(path);
    // The old lines must have been read before the rotation, or the entries at 3 and 4 could be
    // old ones.
    ASSERT_EQ(followed.WaitFor(3).size(), 3u);
    rotation.rotate(path);
    Append(path, "new1\nnew2\n");
    const auto got = followed.WaitFor(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[3], (Got{"new1", 1, true}));
    EXPECT_EQ(got[4], (Got{"new2", 2, true}));
    // Later lines go on counting in the new file.
    Append(path, "new3\n");
    EXPECT_EQ(followed.WaitFor(6).back(), (Got{"new3", 3, true}));
  }
}

// The file is truncated and at once written past its old size while the
// follower is busy with its last line: the size never went down, yet the new
// content is read from its first byte.
TEST(TailFollower, ATruncationWrittenPastTheOldSizeIsReadFromTheStart) {
  TempDir dir;
  const auto path = dir.Write("messages", "old one\nold two\n");
  Followed followed(path, kMaxLogLine, [&](const TailLine& line) {
    // Old content is 16 bytes, new content 28. A follower that went on from its old offset would
    // deliver "w line" as the next line instead of the whole first one.
    if (line.text == "old two")
      std::ofstream(path, std::ios::binary | std::ios::trunc) << "a much longer new line\nnext\n";
  });
  EXPECT_EQ(followed.WaitFor(4),
            (std::vector<Got>{
                {"old one", 1, false}, {"old two", 2, false}, {"a much longer new line", 1, true}, {"next", 2, true}}));
  Append(path, "later\n");
  EXPECT_EQ(followed.WaitFor(5).back(), (Got{"later", 3, true}));
}

TEST(TailFollower, WaitsForAMissingFile) {
  TempDir dir;
  const auto path = dir.path() / "messages";
  Followed followed(path);
  // Gives the follower time to find that there is no file. If it is slower than that, the expected
  // result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Append(path, "first\n");
  // A file that appears later is still the first one opened, so reopened is false.
  EXPECT_EQ(followed.WaitFor(1), (std::vector<Got>{{"first", 1, false}}));
}

TEST(TailFollower, DeliversLongLinesWholeUpToTheLimit) {
  TempDir dir;
  const std::string mib(1 << 20, 'x');
  const auto path = dir.Write("messages", mib + "\nafter\n");
  Followed followed(path);
  const auto got = followed.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, mib);
  EXPECT_EQ(got[1], (Got{"after", 2, false}));

  // Past the limit a line is cut and still counts as one line.
  const auto small = dir.Write("small", std::string(100, 'y') + "\nnext\n");
  Followed cut(small, 16);
  EXPECT_EQ(cut.WaitFor(2), (std::vector<Got>{{std::string(16, 'y'), 1, false}, {"next", 2, false}}));
}

// A missing file is waited for, but a missing directory ends Follow with an error that names it.
TEST(TailFollower, FailsWhenTheDirectoryCannotBeWatched) {
  TempDir dir;
  Followed followed(dir.path() / "absent" / "messages");
  const auto result = followed.Ended();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("absent"), std::string::npos) << result.error();
}

TEST(FindLineAndCountLines, NumberLinesAsTheFollowerDoes) {
  testing::LogCapture capture;
  TempDir dir;
  const auto path = dir.Write("messages", "a\nb\n\nb\n" + std::string(20, 'z') + "\nlast no LF");
  struct Case {
    std::string text;
    uint64_t want;
  };
  const Case cases[] = {
      {"a", 1}, {"b", 2}, {"", 3}, {"\nb\n", 2}, {std::string(16, 'z'), 5}, {"last no LF", 6}, {"zz", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FindLine(path, c.text, 16), c.want) << c.text;
  // The last line counts although it has no line feed.
  EXPECT_EQ(CountLines(path, 16), 6u);

  // Line numbers start at 1, so 0 stands for "not found" and also for a file that cannot be
  // opened.
  EXPECT_EQ(FindLine(dir.path() / "absent", "a"), 0u);
  EXPECT_EQ(CountLines(dir.path() / "absent"), 0u);
  const auto lines = capture.Lines();
  EXPECT_NE(lines.find("[sys][klog][filescaneof] scanner err: open "), std::string::npos) << lines;
}

}  // namespace
}  // namespace agent::host
