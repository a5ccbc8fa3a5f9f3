/*
 * Checks the small helpers for reading and parsing text files: Fields splits on white space, the
 * number parsers take a word only as a whole, and ReadFileCapped reads a file up to a size limit.
 * The failures are part of what is tested, with the exact wording of several error texts.
 */
#include "host/text.h"

#include <string>

#include <gtest/gtest.h>

#include "host/read_file.h"
#include "support/temp_dir.h"

namespace agent::host {
namespace {

TEST(HostText, FieldsSplitOnAnyRunOfWhiteSpace) {
  // A line feed or carriage return at the end belongs to the white space and leaves no empty last
  // field.
  EXPECT_EQ(Fields("cpu0  1\t2 \r\n"), (std::vector<std::string_view>{"cpu0", "1", "2"}));
  EXPECT_TRUE(Fields(" \t ").empty());
  EXPECT_TRUE(Fields("").empty());
}

TEST(HostText, Uint64AcceptsOnlyAWholeDecimalWord) {
  struct Case {
    std::string word;
    std::optional<uint64_t> value;
  };
  // The second and third rows sit on either side of the limit: 2^64-1 is accepted and 2^64 is
  // refused. Signs are refused as well, even a plus.
  const Case cases[] = {
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // out of range, not clamped
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"12x", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseUint64(c.word);
    EXPECT_EQ(got.has_value(), c.value.has_value()) << c.word;
    // The check above does not stop the test, so the values are compared only where both exist.
    if (got && c.value) {
      EXPECT_EQ(*got, *c.value) << c.word;
    }
  }
  // The two kinds of failure keep their own reasons, so a log tells a malformed word from one that
  // is too large.
  EXPECT_EQ(ParseUint64("12x").error(), "parsing \"12x\": invalid syntax");
  EXPECT_EQ(ParseUint64("18446744073709551616").error(), "parsing \"18446744073709551616\": value out of range");
}

TEST(HostText, Float64) {
  EXPECT_EQ(ParseFloat64("0.52").value(), 0.52);
  EXPECT_EQ(ParseFloat64("12").value(), 12);
  EXPECT_FALSE(ParseFloat64("0.5x").has_value());
  EXPECT_FALSE(ParseFloat64("").has_value());
}

TEST(HostReadFile, ReadsToEndOfFileAndRefusesMoreThanTheLimit) {
  testing::TempDir dir;
  const std::string path = dir.Write("proc/stat", std::string(100, 'x'));
  // The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99.
  EXPECT_EQ(ReadFileCapped(UnderRoot(dir.path().string(), "proc/stat"), 100).value(), std::string(100, 'x'));
  auto over = ReadFileCapped(path, 99);
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().find("larger than 99 bytes"), std::string::npos) << over.error();

  auto missing = ReadFileCapped(dir / "proc/none", 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "open " + (dir / "proc/none") + ": no such file or directory");
}

TEST(HostReadFile, ProcFilesReportNoSizeButReadWhole) {
  // /proc/self/status has size 0 in stat; a reader trusting it would get "".
  auto text = ReadFileCapped("/proc/self/status", 1 << 20);
  ASSERT_TRUE(text.has_value()) << text.error();
  // Looks for a line inside the text, so a read that came back empty would fail here.
  EXPECT_NE(text->find("VmRSS:"), std::string::npos);
}

}  // namespace
}  // namespace agent::host
