/*
 * Checks how a log line is built and how the queueing Logger delivers it. FormatLine and Escaped
 * are compared with exact strings, covering the header, escaping, cutting and the closing line
 * feed. The Logger tests then pass lines through Output into a real descriptor and call Close
 * before reading the file back, because the lines are queued and may not have reached the file
 * earlier.
 */
#include "log/logger.h"
#include "log/escape.h"

#include <fcntl.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "log_test_support.h"
#include "support/temp_dir.h"

namespace agent::log {
namespace {

using testing::LocalTimePoint;

TEST(FormatLine, WritesHeaderLabelMessageAndOneLineFeed) {
  const auto at = LocalTimePoint(2024, 5, 7, 9, 3, 41, 52017);
  struct Case {
    Level level;
    // A std::string and not a C string, since one case holds a NUL byte: it passes its length of
    // 20 so that the text after the NUL is kept.
    std::string message;
    std::string line;
  } cases[] = {
      {kInfo, "[cron][collect] items length is 0\n",
       "[2024-05-07 09:03:41.52017] [INFO][cron][collect] items length is 0\n"},
      {kWarn, "no line feed", "[2024-05-07 09:03:41.52017] [WARN]no line feed\n"},
      // Only the closing line feed ends the line: no message can start a
      // line of its own.
      {kError, "two\n\n", "[2024-05-07 09:03:41.52017] [ERROR]two\\x0a\n"},
      {kError, "body: x\n[2024-01-01 00:00:00.1] [INFO]forged\r\n",
       "[2024-05-07 09:03:41.52017] [ERROR]body: x\\x0a[2024-01-01 00:00:00.1] [INFO]forged\\x0d\n"},
      {kDebug, "", "[2024-05-07 09:03:41.52017] [DEBUG]"},
      // Bytes that are not printable text are escaped; well-formed UTF-8 stays.
      {kError, std::string("content: \x01\0\x7f\xff\xc3(\tend\n", 20),
       "[2024-05-07 09:03:41.52017] [ERROR]content: \\x01\\x00\\x7f\\xff\\xc3(\tend\n"},
      {kError, "sender\uFF0C caf\u00e9 \xed\xa0\x80 \xf0\x9f\x98\x80",
       "[2024-05-07 09:03:41.52017] [ERROR]sender\uFF0C caf\u00e9 \\xed\\xa0\\x80 \xf0\x9f\x98\x80\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLine(c.level, c.message, at), c.line) << c.message;
}

TEST(FormatLine, LongMessagesAreCutWithTheirFullLength) {
  // Ten bytes over the limit: the line keeps kMaxLoggedText bytes, and the note gives the length
  // before the cut.
  const std::string message(kMaxLoggedText + 10, 'a');
  const std::string line = FormatLine(kInfo, message, LocalTimePoint(2024, 1, 2, 3, 4, 5, 5));
  EXPECT_EQ(line, "[2024-01-02 03:04:05.5] [INFO]" + std::string(kMaxLoggedText, 'a') + "... (cut, " +
                      std::to_string(message.size()) + " bytes in all)\n");
  // A cut through a UTF-8 sequence leaves its first byte escaped.
  EXPECT_EQ(Escaped("ab\xc3\xa9", 3), "ab\\xc3... (cut, 4 bytes in all)");
  // A text of exactly the limit is left whole, without a note.
  EXPECT_EQ(Escaped("abc", 3), "abc");
}

TEST(FormatLine, MicrosecondsAreNotPadded) {
  // The digits after the dot are a count of microseconds, not a decimal fraction: 5 microseconds
  // read as .5, and a whole second as .0.
  EXPECT_EQ(FormatLine(kInfo, "x", LocalTimePoint(2024, 1, 2, 3, 4, 5, 5)), "[2024-01-02 03:04:05.5] [INFO]x\n");
  EXPECT_EQ(FormatLine(kInfo, "x", LocalTimePoint(2024, 12, 31, 23, 59, 59, 0)), "[2024-12-31 23:59:59.0] [INFO]x\n");
}

base::UniqueFd OpenAppend(const std::string& path) {
  return base::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
}

TEST(Logger, CloseWritesEveryQueuedLineInOrderEvenPastTheQueueCapacity) {
  agent::testing::TempDir dir;
  const std::string path = dir / "out.log";
  const auto at = LocalTimePoint(2024, 5, 7, 0, 0, 0);
  // Three times the capacity, so a line dropped on a full queue would leave a gap in the numbers
  // read back.
  constexpr int kLines = 3 * static_cast<int>(Logger::kQueueCapacity);
  {
    Logger logger(OpenAppend(path), kDebug);
    for (int i = 0; i < kLines; ++i) logger.Output(kInfo, std::to_string(i), at);
    logger.Close();
  }
  std::istringstream content(agent::testing::ReadFile(path));
  std::string line;
  int expected = 0;
  while (std::getline(content, line)) {
    // ASSERT stops at the first gap or swap; otherwise one lost line would make each later one
    // fail too.
    ASSERT_EQ(line, "[2024-05-07 00:00:00.0] [INFO]" + std::to_string(expected));
    ++expected;
  }
  // Catches lines missing at the end, which the loop cannot notice.
  EXPECT_EQ(expected, kLines);
}

TEST(Logger, AFailedWriteIsReportedOnceOnStandardError) {
  ::testing::internal::CaptureStderr();
  {
    // On Linux /dev/full opens normally but fails each write with ENOSPC, so the error arises in
    // the writer and not at the open.
    Logger logger(base::UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)), kDebug);
    const auto at = LocalTimePoint(2024, 5, 7, 0, 0, 0);
    for (int i = 0; i < 3; ++i) logger.Output(kInfo, "line", at);
    logger.Close();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[ERROR][log] write log file failed: no space left on device; later failures are not reported\n");
}

TEST(Logger, DropsLinesBelowItsLevel) {
  agent::testing::TempDir dir;
  const std::string path = dir / "out.log";
  const auto at = LocalTimePoint(2024, 5, 7, 0, 0, 0);
  Logger logger(OpenAppend(path), kWarn);
  logger.Output(kInfo, "info", at);
  logger.Output(kWarn, "warn", at);
  // The first warning may still be queued here. It must reach the file all the same, so a raised
  // level applies to later calls and not to lines already accepted.
  logger.SetLevel(kError);
  logger.Output(kWarn, "warn again", at);
  logger.Output(kError, "error", at);
  logger.Close();
  EXPECT_EQ(agent::testing::ReadFile(path),
            "[2024-05-07 00:00:00.0] [WARN]warn\n[2024-05-07 00:00:00.0] [ERROR]error\n");
}

}  // namespace
}  // namespace agent::log
