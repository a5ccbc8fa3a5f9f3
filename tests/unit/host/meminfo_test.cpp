/*
 * Checks how the text of /proc/meminfo becomes a Mem record. ParseMemInfo is tested on literal
 * text, where lines it cannot use are skipped without an error. MemInfo reads the file under a
 * given root, and there a missing file is an error. Absent keys leave their fields at the default,
 * so the expected values name only what was found.
 */
#include "host/meminfo.h"
#include "support/fixture_paths.h"

#include <string>

#include <gtest/gtest.h>

namespace agent::host {
namespace {

using testing::kProcFixtures;

TEST(ParseMemInfo, OnlyWantedThreeWordLinesCount) {
  struct Case {
    const char* name;
    const char* text;
    Mem want;
  };
  // SwapUsed has no line of its own: it is SwapTotal - SwapFree, here 500 - 200 = 300. A line
  // needs exactly three words, so both a missing unit and an extra word rule it out.
  const Case cases[] = {
      {"all wanted keys",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 333 kB\nBuffers: 10 kB\nCached: 20 kB\n"
       "SwapTotal: 500 kB\nSwapFree: 200 kB\n",
       {.Buffers = 10,
        .Cached = 20,
        .MemTotal = 1000,
        .MemFree = 100,
        .MemAvailable = 333,
        .SwapTotal = 500,
        .SwapUsed = 300,
        .SwapFree = 200}},
      {"a wanted key without unit is ignored", "MemTotal: 1000\nMemFree: 100 kB extra\n", {}},
      {"unwanted keys and the colon-less spelling", "SwapCached: 5 kB\nMemTotal 1000 kB\nHugePages_Total: 4\n", {}},
      {"a bad number drops only its line", "MemTotal: 1000 kB\nMemFree: -1 kB\nCached: 1x kB\n", {.MemTotal = 1000}},
      {"the last of repeated keys wins", "Cached: 1 kB\nCached: 2 kB", {.Cached = 2}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMemInfo(c.text), c.want) << c.name;
}

TEST(MemInfo, ReadsTheFixtureTrees) {
  auto normal = MemInfo(kProcFixtures + "/normal");
  ASSERT_TRUE(normal.has_value()) << normal.error();
  // SwapUsed is again derived: 2097148 - 1572860 = 524288.
  EXPECT_EQ(*normal, (Mem{.Buffers = 309756,
                          .Cached = 3770104,
                          .MemTotal = 16303428,
                          .MemFree = 8230912,
                          .MemAvailable = 12051316,
                          .SwapTotal = 2097148,
                          .SwapUsed = 524288,
                          .SwapFree = 1572860}));

  auto old_kernel = MemInfo(kProcFixtures + "/old_kernel");
  ASSERT_TRUE(old_kernel.has_value()) << old_kernel.error();
  // No MemAvailable is expected from this tree: the field stays at its default instead of being
  // estimated from the others.
  EXPECT_EQ(*old_kernel, (Mem{.Buffers = 128000, .Cached = 256000, .MemTotal = 2048000, .MemFree = 512000}));

  auto absent = MemInfo(kProcFixtures + "/absent");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), "open " + kProcFixtures + "/absent/proc/meminfo: no such file or directory");
}

}  // namespace
}  // namespace agent::host
