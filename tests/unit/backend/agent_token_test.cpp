/*
 * Checks how ReadAgentToken turns a file into a token, warnings and an error. Trailing whitespace
 * is cut, a loose mode or an unexpected length adds a warning but still yields the token, and a
 * path that cannot be read gives an empty token with an error. The cases write their content
 * through a TempDir, set the mode with chmod where it matters, and read the file back.
 */
#include "backend/agent_token.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace agent::backend {
namespace {

using agent::testing::TempDir;

constexpr char kSecret[] = "s3cr3tT0k3";  // 10 characters

TEST(ReadAgentToken, TrimsTrailingWhitespaceOnly) {
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"s3cr3tT0k3", "s3cr3tT0k3"},
      {"s3cr3tT0k3\n", "s3cr3tT0k3"},
      {"s3cr3tT0k3 \t\r\n\n", "s3cr3tT0k3"},
      {"  s3cr3tT0\n", "  s3cr3tT0"},  // leading blanks are part of the secret
      {"\n", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir.Write("token", c.content);
    ::chmod(path.c_str(), 0600);
    const auto got = ReadAgentToken(path);
    EXPECT_EQ(got.token, c.want) << c.content;
    EXPECT_TRUE(got.error.empty()) << got.error;
  }
}

TEST(ReadAgentToken, OwnerOnlyTenCharactersHasNoWarning) {
  TempDir dir;
  // Eleven bytes are written, but the length is judged after trimming, so the newline causes no
  // length warning.
  const auto path = dir.Write("token", std::string(kSecret) + "\n");
  ::chmod(path.c_str(), 0400);
  const auto got = ReadAgentToken(path);
  EXPECT_EQ(got.token, kSecret);
  EXPECT_TRUE(got.warnings.empty());
}

// Three cases have the right length and a loose mode, the last a tight mode and 13 characters, so
// exactly one warning is due each time.
TEST(ReadAgentToken, WarnsAboutLooseModeAndLengthWithoutTheToken) {
  struct Case {
    mode_t mode;
    std::string content;
    std::string warning_part;
  };
  const Case cases[] = {
      {0644, kSecret, "mode 644"},
      {0640, kSecret, "mode 640"},
      {0602, kSecret, "mode 602"},
      {0600, "s3cr3tT0k3XYZ", "has 13 characters, expected 10"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir.Write("token", c.content);
    ::chmod(path.c_str(), c.mode);
    const auto got = ReadAgentToken(path);
    EXPECT_EQ(got.token, c.content);
    ASSERT_EQ(got.warnings.size(), 1u) << c.warning_part;
    EXPECT_NE(got.warnings[0].find(c.warning_part), std::string::npos) << got.warnings[0];
    EXPECT_NE(got.warnings[0].find(path), std::string::npos) << got.warnings[0];
    EXPECT_EQ(got.warnings[0].find("s3cr3t"), std::string::npos) << "token leaked: " << got.warnings[0];
  }
}

TEST(ReadAgentToken, UnreadableGivesEmptyTokenAndError) {
  TempDir dir;
  const auto big = dir.Write("big", std::string(5000, 'x'));
  // The failures are an empty path, a missing file, a directory and a file of 5000 bytes.
  const std::string cases[] = {"", dir / "missing", dir.path().string(), big};
  for (const auto& path : cases) {
    const auto got = ReadAgentToken(path);
    EXPECT_EQ(got.token, "") << path;
    EXPECT_FALSE(got.error.empty()) << path;
  }
  EXPECT_EQ(LoadAgentToken(dir / "missing"), "");
}

}  // namespace
}  // namespace agent::backend
