/*
 * Checks how program arguments become either a Flags value or a FlagExit with a status and text,
 * where the default configuration file is expected, and how a start time is written. The parsing
 * tests walk tables of argument lists, program path first, and name the last argument when a row
 * fails.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include "app/start_record.h"

namespace agent::app {
namespace {

TEST(DefaultConfigPath, IsTwoLevelsAboveTheProgram) {
  EXPECT_EQ(DefaultConfigPath("/opt/agent/bin/agent"), "/opt/agent/etc/cfg.json");
  // The ".." is resolved before two levels are taken off; otherwise the result would still contain
  // it.
  EXPECT_EQ(DefaultConfigPath("/opt/agent/bin/../bin/agent"), "/opt/agent/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("agent"), "etc/cfg.json");  // found on the search path
  // A relative path with a directory part becomes absolute. What it starts with depends on the
  // working directory, so only its two ends are checked.
  auto relative = DefaultConfigPath("bin/agent");
  EXPECT_TRUE(relative.starts_with("/")) << relative;
  EXPECT_TRUE(relative.ends_with("/etc/cfg.json")) << relative;
}

// In the rows below, a bare -u is true and leaves the next argument to be read as an option, while
// -u=false turns it off.
TEST(ParseFlags, AcceptsValuesAfterBlankOrEquals) {
  struct Case {
    std::vector<std::string> args;
    Flags want;
  } cases[] = {
      {{"/a/bin/agent"}, {"/a/etc/cfg.json", false, false, ""}},
      {{"/a/bin/agent", "-c", "x.json"}, {"x.json", false, false, ""}},
      {{"/a/bin/agent", "-c=x.json", "-v"}, {"x.json", true, false, ""}},
      {{"/a/bin/agent", "--c", "x.json"}, {"x.json", false, false, ""}},
      {{"/a/bin/agent", "-u", "-d", "{\"a\":1}"}, {"/a/etc/cfg.json", false, true, "{\"a\":1}"}},
      {{"/a/bin/agent", "-u=false", "-d={}"}, {"/a/etc/cfg.json", false, false, "{}"}},
      {{"/a/bin/agent", "-c="}, {"", false, false, ""}},
      // Options end at the first plain argument.
      {{"/a/bin/agent", "plain", "-v"}, {"/a/etc/cfg.json", false, false, ""}},
  };
  for (const auto& c : cases) {
    auto result = ParseFlags(c.args);
    // Fatal, because std::get below throws when the result holds the other alternative.
    ASSERT_TRUE(std::holds_alternative<Flags>(result)) << c.args.back();
    const auto& got = std::get<Flags>(result);
    EXPECT_EQ(got.config_file, c.want.config_file) << c.args.back();
    EXPECT_EQ(got.version, c.want.version) << c.args.back();
    EXPECT_EQ(got.upload, c.want.upload) << c.args.back();
    EXPECT_EQ(got.data, c.want.data) << c.args.back();
  }
}

TEST(ParseFlags, ExitsWithUsageOnHelpAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string complaint;
  } cases[] = {
      {{"agent", "-h"}, 0, ""},
      {{"agent", "-help"}, 0, ""},
      {{"agent", "-x"}, 2, "flag provided but not defined: -x"},
      {{"agent", "-c"}, 2, "flag needs an argument: -c"},
      {{"agent", "-v=maybe"}, 2, "invalid boolean value \"maybe\" for -v"},
  };
  for (const auto& c : cases) {
    auto result = ParseFlags(c.args);
    ASSERT_TRUE(std::holds_alternative<FlagExit>(result)) << c.args.back();
    const auto& exit = std::get<FlagExit>(result);
    EXPECT_EQ(exit.status, c.status) << c.args.back();
    EXPECT_NE(exit.text.find(c.complaint), std::string::npos) << exit.text;
    for (const char* usage : {"configuration file, json format", "show version", "upload data", "post data"})
      EXPECT_NE(exit.text.find(usage), std::string::npos) << usage;
  }
}

TEST(StartTimeText, WritesNanosecondsZoneAndMonotonicReading) {
  // The expected texts name UTC, so the zone is pinned, and tzset makes the C library take it up.
  // The setting stays for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  // The fraction loses its trailing zeros: 520170000 ns is written .52017, and a whole second has
  // no point at all. The part after m=+ keeps nine digits, so 1500 ms is 1.500000000.
  const system_clock::time_point when{seconds(1715072621) + nanoseconds(520170000)};
  EXPECT_EQ(StartTimeText(when, milliseconds(1500)), "2024-05-07 09:03:41.52017 +0000 UTC m=+1.500000000");
  EXPECT_EQ(StartTimeText(system_clock::time_point{seconds(1715072621)}, nanoseconds(12)),
            "2024-05-07 09:03:41 +0000 UTC m=+0.000000012");
}

}  // namespace
}  // namespace agent::app
