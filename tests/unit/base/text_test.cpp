/*
 * Checks that control characters become visible escapes, while one line feed at the very end and
 * the bytes of UTF-8 sequences stay as they are.
 */
#include "base/text.h"

#include <string>

#include <gtest/gtest.h>

namespace agent::base {
namespace {

TEST(EscapeControl, WritesOutControlCharactersButKeepsTheLastLineFeed) {
  // The nul case passes its length, 3 + 1 + 4 = 8, because the literal alone would end at the zero
  // byte.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text\n", "plain text\n"},
      {"no line feed", "no line feed"},
      {"", ""},
      {"\n", "\n"},
      {"two\nlines\n", "two\\nlines\n"},
      {"ends with two\n\n", "ends with two\\n\n"},
      {"tab\tcr\rbell\a del\x7f", "tab\\tcr\\rbell\\x07 del\\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"utf-8 stays: \xc3\xa9\xe4\xb8\xad", "utf-8 stays: \xc3\xa9\xe4\xb8\xad"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeControl(in), want) << in;
}

}  // namespace
}  // namespace agent::base
