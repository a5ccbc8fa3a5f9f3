/*
 * Drives the network collector from a history filled by hand, then checks the function that fills
 * such a history from a proc tree. Samples go into parts.histories.net, the collector built from
 * parts.Context() reads them there, and Collect turns the latest pair of each interface into
 * returned values and gauges labelled with its name. A rate needs two samples, so UpdateIfStats
 * must have run twice for an interface before it yields anything. The last test leaves the
 * collector out and works with the configuration, a settable clock and the log.
 */
#include "collectors/network.h"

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

// Outgoing bytes are twice the incoming ones, so swapped directions show up in the byte rates and
// link shares.
host::NetIf Sample(std::string name, int64_t seconds, int64_t in_bytes, int64_t in_packets, int64_t in_dropped,
                   int64_t speed_bits) {
  return {.Iface = std::move(name),
          .InBytes = in_bytes,
          .InPackages = in_packets,
          .InDropped = in_dropped,
          .OutBytes = 2 * in_bytes,
          .OutPackages = in_packets,
          .SpeedBits = speed_bits,
          .TS = base::TimePoint(std::chrono::seconds(seconds))};
}

TEST(NetMetrics, TwelveValuesTenForVentNamesNoneWithoutTraffic) {
  testing::CollectorParts parts;
  NetHistory& history = parts.histories.net;
  // The first batch is all zeros, which makes the counters of the second batch the deltas over 10
  // s. new0 is missing here on purpose: it joins in the second batch and so has no previous
  // record.
  history.UpdateIfStats(
      {Sample("eth0", 0, 0, 0, 0, 1'000'000'000), Sample("tapvent0", 0, 0, 0, 0, 0), Sample("idle0", 0, 0, 0, 0, 0)});
  history.UpdateIfStats({Sample("eth0", 10, 1'250'000, 200, 7, 1'000'000'000), Sample("tapvent0", 10, 100, 10, 0, 0),
                         Sample("idle0", 10, 0, 0, 0, 0), Sample("new0", 10, 100, 1, 0, 0)});
  NetCollector collector(parts.Context());
  const auto values = collector.Collect();
  ASSERT_TRUE(values.has_value());

  std::vector<std::pair<std::string, double>> eth0;
  std::vector<std::string> vent;
  for (const auto& v : *values) {
    EXPECT_EQ(v.metrictype(), "gauge");
    if (v.tags() == "iface=eth0")
      eth0.emplace_back(v.metric(), v.value());
    else if (v.tags() == "iface=tapvent0")
      vent.push_back(v.metric());
    else
      ADD_FAILURE() << "unexpected " << v.tags();  // idle0 carried nothing, new0 was seen once
  }
  // 1,250,000 bytes in 10 s are 125000 a second, or 0.1 percent of the 1 Gbit/s link, and 200
  // packets are 20 a second. The 7 drops are a plain count, not a rate, and 7 of 200 is 3.5
  // percent, cut to 3.
  const std::vector<std::pair<std::string, double>> want_eth0 = {
      {"sys.host.net.in.bytes", 125000},      {"sys.host.net.out.bytes", 250000},
      {"sys.host.net.in.packets", 20},        {"sys.host.net.out.packets", 20},
      {"sys.host.net.in.errors", 0},          {"sys.host.net.out.errors", 0},
      {"sys.host.net.in.dropped", 7},         {"sys.host.net.out.dropped", 0},
      {"sys.host.net.in.percent", 0.1},       {"sys.host.net.out.percent", 0.2},
      {"sys.host.net.in.dropped.percent", 3}, {"sys.host.net.out.dropped.percent", 0},
  };
  EXPECT_EQ(eth0, want_eth0);
  std::vector<std::string> want_vent;  // the same less the two link shares
  for (const auto& [metric, value] : want_eth0) {
    if (metric != "sys.host.net.in.percent" && metric != "sys.host.net.out.percent") want_vent.push_back(metric);
  }
  EXPECT_EQ(vent, want_vent);

  EXPECT_EQ(testing::Value(parts.GaugeOf(metrics::NetInBytes), {{"iface", "eth0"}}), 125000);
  EXPECT_EQ(testing::Value(parts.GaugeOf(metrics::NetOutBytes), {{"iface", "eth0"}}), 250000);
  EXPECT_DOUBLE_EQ(testing::Value(parts.GaugeOf(metrics::NetInPercent), {{"iface", "eth0"}}), 0.1);
  EXPECT_DOUBLE_EQ(testing::Value(parts.GaugeOf(metrics::NetOutPercent), {{"iface", "eth0"}}), 0.2);
  EXPECT_TRUE(parts.GaugeOf(metrics::NetInPercent).Has({{"iface", "tapvent0"}}))
      << "the gauges are set for vent names too";
}

TEST(NetMetrics, NothingBeforeTheSecondSample) {
  testing::CollectorParts parts;
  NetHistory& history = parts.histories.net;
  NetCollector collector(parts.Context());
  EXPECT_FALSE(collector.Collect().has_value());
  history.UpdateIfStats({Sample("eth0", 0, 10, 1, 0, 0)});
  // One sample is no better than none: Collect fails as a whole instead of returning an empty
  // list.
  EXPECT_FALSE(collector.Collect().has_value());
}

// Container hosts create and delete interfaces all day: one that is gone
// must not be reported with its last rates nor keep its series, and one
// created again under the same name must not report a negative rate.
TEST(NetMetrics, ChurningInterfacesLeaveNoSeriesAndAResetIsSkipped) {
  testing::CollectorParts parts;
  NetHistory& history = parts.histories.net;
  NetCollector collector(parts.Context());
  // Held by reference over all the collections, so that the checks see series appear and go in the
  // same gauge.
  auto& in_bytes = parts.GaugeOf(metrics::NetInBytes);
  history.UpdateIfStats({Sample("eth0", 0, 1000, 10, 0, 0), Sample("veth1", 0, 5000, 10, 0, 0)});
  history.UpdateIfStats({Sample("eth0", 10, 2000, 20, 0, 0), Sample("veth1", 10, 6000, 20, 0, 0)});
  ASSERT_TRUE(collector.Collect().has_value());
  EXPECT_TRUE(in_bytes.Has({{"iface", "veth1"}}));

  // veth1 deleted: no values, no series.
  history.UpdateIfStats({Sample("eth0", 20, 3000, 30, 0, 0)});
  auto values = collector.Collect();
  ASSERT_TRUE(values.has_value());
  for (const auto& v : *values) EXPECT_EQ(v.tags(), "iface=eth0");
  EXPECT_FALSE(in_bytes.Has({{"iface", "veth1"}}));

  // eth0 deleted and created again between two samples: its counters went
  // down, so it sits this pass out and keeps its last gauge value.
  history.UpdateIfStats({Sample("eth0", 30, 100, 1, 0, 0), Sample("veth1", 30, 10, 1, 0, 0)});
  history.UpdateIfStats({Sample("eth0", 40, 1100, 11, 0, 0), Sample("veth1", 40, 20, 2, 0, 0)});
  // Collect runs once after three updates and sees just the last pair. In it eth0 falls from 1100
  // to 50 bytes although its packets rise from 11 to 12, so a single falling counter is enough to
  // skip it. veth1 rises from 20 to 30 bytes and is reported.
  history.UpdateIfStats({Sample("eth0", 50, 50, 12, 0, 0), Sample("veth1", 50, 30, 3, 0, 0)});
  values = collector.Collect();
  ASSERT_TRUE(values.has_value());
  for (const auto& v : *values) {
    EXPECT_EQ(v.tags(), "iface=veth1");
    EXPECT_GE(v.value(), 0) << v.metric();
  }
  // (3000 - 2000) / 10, set by the previous collection.
  EXPECT_EQ(testing::Value(in_bytes, {{"iface", "eth0"}}), 100);
}

TEST(UpdateIfStats, ReadsThePrefixesOfTheConfigurationAndKeepsTheHistoryOnFailure) {
  // UpdateIfStats is not passed the prefixes, so the configuration must be in place before the
  // first call. The match is on the start of the name, which lets eth0.100 in along with eth0.
  testing::ScopedConfig cfg([](config::GlobalConfig& c) { c.Collector.Ifaceprefix = std::vector<std::string>{"eth"}; });
  testing::SettableClock clock(1700000000);
  NetHistory history;
  ASSERT_TRUE(UpdateIfStats(kProcFixtures + "/normal", history, clock.clock()).has_value());
  EXPECT_EQ(history.GetIfStats().size(), 3u);  // eth0, eth1, eth0.100
  // Capturing starts after the successful call, so the line found below comes from the failing
  // one.
  testing::LogCapture log;
  EXPECT_FALSE(UpdateIfStats(kProcFixtures + "/absent", history, clock.clock()).has_value());
  EXPECT_NE(log.Lines().find("[ERROR][funcs][UpdateIfStats] collect iface stats failed: open " + kProcFixtures +
                             "/absent/proc/net/dev: no such file or directory\n"),
            std::string::npos)
      << log.Lines();
  // An unreadable file does not mean that the interfaces are gone. Were the history emptied here,
  // the next good sample would have no previous record and give no rates.
  EXPECT_EQ(history.GetIfStats().size(), 3u);
}

}  // namespace
}  // namespace agent::collectors
