/*
 * Checks how the used and maximum open file counts are read from a tree and how the collector
 * turns them into three values. ReadOpenFileFigures logs the cause of a failure itself and returns
 * nothing, and the collector then fails with an empty error text, so the cause is found in the log
 * alone.
 */
#include "collectors/openfile.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/collector_parts.h"
#include "support/log_capture.h"

namespace agent::collectors {
namespace {

TEST(ReadOpenFileFigures, LimitsFileDecidesTheMaximum) {
  struct Case {
    const char* tree;
    std::optional<OpenFileFigures> want;
    // Searched for as a substring. The read errors stop at "open " because a path that depends on
    // the build directory follows, and an empty text matches whatever was logged.
    const char* logged;
  };
  // The commented tree expects the largest signed 64-bit integer as its maximum, which a double
  // holds as 2^63. The word "unlimited" is a parse error and does not lead to that maximum.
  const Case cases[] = {
      {"hard", OpenFileFigures{12000, 65535}, ""},
      {"commented", OpenFileFigures{12000, 9223372036854775807.0}, ""},
      {"missing", std::nullopt, "[ERROR][funcs][OpenFileNum] read /etc/security/limits.conf failed, err: open "},
      {"unlimited", std::nullopt,
       "[ERROR][funcs][OpenFileNum] open file max local ParseFloat error: parsing \"unlimited\": invalid syntax\n"},
      {"badnr", std::nullopt,
       "[ERROR][funcs][OpenFileNum] open file used ParseFloat error: parsing \"x\": invalid syntax\n"},
      {"absent", std::nullopt, "[ERROR][funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: open "},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    const auto got = ReadOpenFileFigures(std::string(AGENT_FIXTURES_DIR "/openfile/") + c.tree);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.tree;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.tree;
    }
    EXPECT_NE(log.Lines().find(c.logged), std::string::npos) << c.tree << "\n" << log.Lines();
  }
}

TEST(OpenFileNum, UsedRatioAndMaximumOrMissing) {
  testing::CollectorParts parts(AGENT_FIXTURES_DIR "/openfile/hard");
  OpenFileCollector collector(parts.Context());
  EXPECT_EQ(collector.Name(), "OpenFileNum");
  const auto values = collector.Collect();
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 3u);
  EXPECT_EQ((*values)[0].metric(), "sys.host.open.file.used");
  EXPECT_EQ((*values)[0].value(), 12000);
  // The ratio itself, 0.183..., not a percent.
  EXPECT_EQ((*values)[1].metric(), "sys.host.open.file.used.percent");
  // 12000 / 65535 rounded to one decimal.
  EXPECT_EQ((*values)[1].value(), 0.2);
  EXPECT_EQ((*values)[2].metric(), "sys.host.open.file.max");
  EXPECT_EQ((*values)[2].value(), 65535);

  testing::LogCapture log;
  testing::CollectorParts missing(AGENT_FIXTURES_DIR "/openfile/missing");
  const auto failed = OpenFileCollector(missing.Context()).Collect();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "");  // logged by the reader
}

}  // namespace
}  // namespace agent::collectors
