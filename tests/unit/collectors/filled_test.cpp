/*
 * Checks the spill volume at two levels: the function that measures a directory in whole
 * mebibytes, and the collector that reports the figure as one metric for the configured directory.
 * Both tests size real files in a temporary directory and expect zero, not an error, when the
 * directory is missing.
 */
#include "collectors/filled.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/collector_parts.h"
#include "support/log_capture.h"
#include "support/scoped_config.h"
#include "support/temp_dir.h"

namespace agent::collectors {
namespace {

TEST(SpillVolumeMiB, WholeMebibytesOfTheDirectory) {
  testing::TempDir dir;
  EXPECT_EQ(SpillVolumeMiB(dir.path().string()), 0);
  // 5.9 MiB of spill files.
  std::filesystem::resize_file(dir.Write("a", ""), 3 << 20);
  // Together with the 3 MiB above this makes 5.9 MiB, so the 5 expected below shows that the
  // fraction is cut off; rounding would give 6.
  std::filesystem::resize_file(dir.Write("b", ""), static_cast<std::uintmax_t>(2.9 * (1 << 20)));
  EXPECT_EQ(SpillVolumeMiB(dir.path().string()), 5);
  EXPECT_EQ(SpillVolumeMiB((dir.path() / "missing").string()), 0);
  // A subdirectory adds a line of du's output: no single number. The line
  // feed is escaped in the log, like any control byte of a command's output.
  dir.Write("sub/c", "x");
  testing::LogCapture log;
  EXPECT_EQ(SpillVolumeMiB(dir.path().string()), 0);
  EXPECT_NE(
      log.Lines().find("[ERROR][funcs][ProcessMetrics] strconv.ParseFloat failed: parsing \"0\\x0a5\": invalid syntax"),
      std::string::npos)
      << log.Lines();
}

TEST(FilledDataMetrics, OneValueForTheConfiguredDirectory) {
  testing::TempDir dir;
  std::filesystem::resize_file(dir.Write("spill", ""), 2 << 20);
  testing::CollectorParts parts;
  FilledDataCollector collector(parts.Context());
  EXPECT_EQ(collector.Name(), "FilledDataMetrics");
  for (const auto& [datadir, want] :
       {std::pair{dir.path().string(), 2.0}, std::pair{(dir.path() / "missing").string(), 0.0}}) {
    // The collector already exists when the directory changes, so it has to read Datadir at each
    // collection instead of keeping a copy from its construction.
    testing::ScopedConfig config([&](config::GlobalConfig& c) { c.Resender.Datadir = datadir; });
    const auto values = collector.Collect();
    ASSERT_TRUE(values.has_value());
    ASSERT_EQ(values->size(), 1u);
    EXPECT_EQ((*values)[0].metric(), "sys.host.filled.data.volume");
    EXPECT_EQ((*values)[0].value(), want) << datadir;
  }
}

}  // namespace
}  // namespace agent::collectors
