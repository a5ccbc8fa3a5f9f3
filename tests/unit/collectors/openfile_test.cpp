#include "collectors/openfile.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace agent::collectors {
namespace {

TEST(ReadOpenFileFigures, LimitsFileDecidesTheMaximum) {
  struct Case {
    const char* tree;
    std::optional<OpenFileFigures> want;
    const char* logged;
  };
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

}  // namespace
}  // namespace agent::collectors
