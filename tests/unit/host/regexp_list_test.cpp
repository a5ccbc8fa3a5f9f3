/*
 * Checks how a list of patterns decides about a name. As a white list it accepts what matches, as
 * a black list what does not. The PatternCache also remembers patterns that do not compile, so a
 * bad one is logged once and then goes on matching nothing.
 */
#include "host/regexp_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace agent::host {
namespace {

TEST(CheckRegexpList, Table) {
  struct Case {
    const char* text;
    std::vector<std::string> patterns;
    bool white;
    bool want;
  };
  // The same list gives opposite answers by its kind: "loop0" matches "loop", so the white list
  // accepts it and the black list refuses it. A pattern that does not compile matches nothing, not
  // even the same text, so the black list "(" lets "(" through.
  const Case cases[] = {
      {"sda", {}, true, false},                // nothing white-listed
      {"sda", {}, false, true},                // nothing black-listed
      {"sda1", {"sd[a-z]$"}, true, false},     // a pattern is not anchored for you...
      {"nvme0n1p2", {"p2"}, true, true},       // ...and matches anywhere
      {"loop0", {"^sd", "loop"}, true, true},  // any pattern of the list
      {"loop0", {"^sd", "loop"}, false, false},
      {"sda", {"("}, true, false},        // a rejected pattern matches nothing
      {"sda", {"(", "sda"}, true, true},  // and does not stop the others
      {"(", {"("}, false, true},
      {"tmpfs", {"^(ext[34]|xfs)$"}, true, false},
  };
  // Shared by all rows, so the pattern "(" is met again after it was rejected and must give the
  // same result.
  PatternCache cache;
  for (const auto& c : cases) {
    EXPECT_EQ(cache.CheckRegexpList(c.text, c.patterns, c.white), c.want) << c.text << " white=" << c.white;
  }
}

TEST(CheckRegexpList, RejectedPatternIsLoggedOnce) {
  testing::LogCapture log;
  PatternCache cache;
  const std::vector<std::string> patterns = {"sd[", "sd"};
  // The valid second pattern makes each pass succeed, although the first one is rejected.
  for (int pass = 0; pass < 3; ++pass) EXPECT_TRUE(cache.CheckRegexpList("sda", patterns, true));
  const std::string lines = log.Lines();
  const std::string line = "[ERROR][sys][CheckRegexpList] invalid pattern sd[: missing ]: [, it matches nothing\n";
  const auto first = lines.find(line);
  ASSERT_NE(first, std::string::npos) << lines;
  // Searches behind the first message, so a repeat from the second or third pass would be found.
  EXPECT_EQ(lines.find("invalid pattern", first + line.size()), std::string::npos) << lines;
}

TEST(Patterns, AbsentListIsEmpty) {
  // A list that was not configured is treated like an empty one.
  EXPECT_TRUE(Patterns(std::nullopt).empty());
  EXPECT_EQ(Patterns(std::vector<std::string>{"a", "b"}).size(), 2u);
}

}  // namespace
}  // namespace agent::host
