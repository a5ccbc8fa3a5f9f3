/*
 * Checks the step from stored disk samples to reported metrics. A DiskHistory is filled either
 * directly with records or by UpdateDiskStats from fixture files, and an IoCollector sharing that
 * history through CollectorParts turns the pairs into values and gauges. Which devices appear
 * depends on the white and black lists in the scoped configuration. A device needs two samples at
 * least a second apart before it has rates, so the tests set record times or advance a settable
 * clock.
 */
#include "collectors/diskio.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "support/collector_parts.h"
#include "support/fixture_paths.h"
#include "support/log_capture.h"
#include "support/scoped_config.h"
#include "support/settable_clock.h"

namespace agent::collectors {
namespace {

using testing::kProcFixtures;

// One number drives the read, write and busy counters, so two records with different numbers show
// movement in all of these.
host::DiskStats Record(std::string device, int64_t seconds, uint64_t sectors) {
  return {.Device = std::move(device),
          .ReadRequests = sectors,
          .ReadSectors = sectors,
          .WriteRequests = 2 * sectors,
          .WriteSectors = 2 * sectors,
          .MsecTotal = sectors,
          .TS = base::TimePoint(std::chrono::seconds(seconds))};
}

// Only neighbouring repeats are merged. The order of devices is therefore kept, and a device whose
// values were not contiguous would appear twice.
std::vector<std::string> Tags(const metrics::MetricValues& values) {
  std::vector<std::string> tags;
  for (const auto& v : values) {
    if (tags.empty() || tags.back() != v.tags()) tags.push_back(v.tags());
  }
  return tags;
}

// The black list is applied to what the white list admits: "^sd" and "^loop" let in all three
// devices, then "[0-9]$" removes loop0 and sda1 and leaves sda.
TEST(IOStatsMetrics, WhiteAndBlackListsOfDevices) {
  struct Case {
    const char* name;
    std::vector<std::string> white;
    std::vector<std::string> black;
    std::vector<std::string> want;  // tags, in device order
  };
  const Case cases[] = {
      {"empty white list reports nothing", {}, {}, {}},
      {"sd devices only", {"^sd"}, {}, {"device=sda", "device=sda1"}},
      {"less partitions", {"^sd", "^loop"}, {"[0-9]$"}, {"device=sda"}},
  };
  testing::CollectorParts parts;
  DiskHistory& history = parts.histories.disk;
  history.UpdateDiskStats({Record("loop0", 100, 10), Record("sda", 100, 10), Record("sda1", 100, 10)});
  history.UpdateDiskStats({Record("loop0", 101, 20), Record("sda", 101, 20), Record("sda1", 101, 20)});
  // Built once, before any of the configurations is set, so the lists have to be looked up during
  // Collect.
  IoCollector collector(parts.Context());
  for (const auto& c : cases) {
    testing::ScopedConfig cfg([&](config::GlobalConfig& conf) {
      conf.Collector.Diskstats.DeviceName.Whitelist = c.white;
      conf.Collector.Diskstats.DeviceName.Blacklist = c.black;
    });
    const auto values = collector.Collect();
    // When no device is selected the result is an error, not an empty list.
    EXPECT_EQ(values.has_value(), !c.want.empty()) << c.name;
    if (values) {
      EXPECT_EQ(Tags(*values), c.want) << c.name;
    }
  }
}

TEST(IOStatsMetrics, EightValuesAndFiveGaugesFromTheFixtureSamples) {
  testing::ScopedConfig cfg(
      [](config::GlobalConfig& c) { c.Collector.Diskstats.DeviceName.Whitelist = std::vector<std::string>{"^sda$"}; });
  host::KernelRelease release;
  release.Set("5.15.0-91-generic");
  testing::SettableClock clock(1700000000);
  testing::CollectorParts parts;
  DiskHistory& history = parts.histories.disk;
  IoCollector collector(parts.Context());

  ASSERT_TRUE(UpdateDiskStats(kProcFixtures + "/normal", release, history, clock.clock()).has_value());
  EXPECT_FALSE(collector.Collect().has_value()) << "one sample: no rates yet";

  // Same counters two seconds later, but a history built from the record
  // with 10 more sectors read and 1500 ms busy shows the rates.
  clock.Advance(2);
  // Reads the same fixture at the advanced time, so the records differ from the stored ones in
  // nothing but TS until the loop changes sda.
  auto later = *host::ListDiskStats(kProcFixtures + "/normal", "5.15.0", clock.clock());
  for (auto& r : later) {
    if (r.Device != "sda") continue;
    r.ReadSectors += 10;
    r.ReadRequests += 4;
    r.MsecRead += 40;
    r.WriteSectors += 3;
    r.WriteMerged += 6;
    r.MsecTotal += 1500;
  }
  history.UpdateDiskStats(later);
  const auto values = collector.Collect();
  ASSERT_TRUE(values.has_value());
  // The gap is 2 s. Reads give 10 / 2 = 5 sectors, 2560 bytes; writes give 3 / 2 = 1 sector, 512
  // bytes. Util is 1500 ms of 2000, 75 percent, and 6 merged writes become 3 a second. Await 5 is
  // 40 ms over 4 requests and 2 seconds.
  const std::pair<const char*, double> want[] = {
      {"sys.host.disk.io.read.bytes", 2560}, {"sys.host.disk.io.write.bytes", 512},
      {"sys.host.disk.io.read.requests", 2}, {"sys.host.disk.io.write.requests", 0},
      {"sys.host.disk.io.await", 5},         {"sys.host.disk.io.rrqm.requests", 0},
      {"sys.host.disk.io.wrqm.requests", 3}, {"sys.host.disk.io.util", 75},
  };
  ASSERT_EQ(values->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*values)[i].metric(), want[i].first);
    EXPECT_EQ((*values)[i].value(), want[i].second) << want[i].first;
    EXPECT_EQ((*values)[i].tags(), "device=sda");
    EXPECT_EQ((*values)[i].metrictype(), "gauge");
  }
  // This gauge takes the raw difference of 4 requests, whereas the value of the similar metric
  // above is the rate of 2.
  EXPECT_EQ(testing::Value(parts.GaugeOf(metrics::DiskIoReadReq), {{"device", "sda"}}), 4) << "not divided by time";
  EXPECT_EQ(testing::Value(parts.GaugeOf(metrics::DiskIoWriteReq), {{"device", "sda"}}), 0);
  EXPECT_EQ(testing::Value(parts.GaugeOf(metrics::DiskIoUtil), {{"device", "sda"}}), 75);
  EXPECT_EQ(testing::Value(parts.GaugeOf(metrics::DiskIoRead), {{"device", "sda"}}), 2560);
  EXPECT_EQ(testing::Value(parts.GaugeOf(metrics::DiskIoWrite), {{"device", "sda"}}), 512);
}

TEST(UpdateDiskStats, AFailedReadKeepsTheHistory) {
  host::KernelRelease release;
  release.Set("5.15.0");
  testing::SettableClock clock(1700000000);
  DiskHistory history;
  ASSERT_TRUE(UpdateDiskStats(kProcFixtures + "/normal", release, history, clock.clock()).has_value());
  // Moves into a new second. Otherwise a sample would be passed over for its time alone, and an
  // unchanged history would prove nothing about the failure.
  clock.Advance(1);
  testing::LogCapture log;
  EXPECT_FALSE(UpdateDiskStats(kProcFixtures + "/malformed", release, history, clock.clock()).has_value());
  EXPECT_NE(log.Lines().find("[ERROR][func][UpdateDiskStats] collect disk stats failed: parsing \"2x000\": invalid "
                             "syntax\n"),
            std::string::npos)
      << log.Lines();
  const auto map = history.GetDiskStats();
  EXPECT_EQ(map.size(), 4u);
  // Still a single record: the failed read has neither shifted the pair nor dropped one of the
  // four devices.
  EXPECT_EQ(map.at("sda").previous, nullptr);
}

}  // namespace
}  // namespace agent::collectors
