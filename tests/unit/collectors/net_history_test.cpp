/*
 * Checks how two counter records of an interface become rates and how the history keeps the
 * records to compare. ComputeNetRates takes the newer record first and returns nothing when the
 * pair gives no usable rate. NetHistory holds the latest record and the one before it under each
 * interface name, shifts them at every update and drops names that are missing from the new batch.
 * The table test adds a delta to a fixed base record, while the history test feeds whole batches
 * in order of time.
 */
#include "collectors/net_history.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace agent::collectors {
namespace {

using std::chrono::milliseconds;

// The instant itself does not matter, as the results depend on the distance between two time
// stamps.
const base::TimePoint kStart{std::chrono::seconds(1700000000)};

TEST(ComputeNetRates, Table) {
  struct Case {
    const char* name;
    milliseconds apart;
    host::NetIf delta;  // counters added to the previous record
    int64_t speed_bits;
    std::optional<NetRates> want;
  };
  // In the first case 125,000 bytes a second are 1,000,000 bits, 0.1 percent of the link. Dropped
  // percents are cut, not rounded: 7 of 200 is 3.5 and gives 3, 2 of 3 gives 66. For the truncated
  // rate, 3999 bytes in 2 s are reported as 1999.5, but the link share uses 1999 * 8 = 15992 of
  // 16000 bits, hence 99.95 and not 99.975.
  const Case cases[] = {
      {"1,250,000 bytes in 10 s on a 1000 Mbit/s link",
       milliseconds(10'000),
       {.InBytes = 1'250'000, .InPackages = 1000, .OutBytes = 2'500'000, .OutPackages = 2000},
       1'000'000'000,
       NetRates{.InBytes = 125'000,
                .OutBytes = 250'000,
                .InPackets = 100,
                .OutPackets = 200,
                .InPercent = 0.1,
                .OutPercent = 0.2}},
      {"dropped counts are not divided by time, their percent is whole",
       milliseconds(10'000),
       {.InPackages = 200, .InErrors = 20, .InDropped = 7, .OutPackages = 3, .OutErrors = 30, .OutDropped = 2},
       0,
       NetRates{.InPackets = 20,
                .OutPackets = 0.3,
                .InErrors = 2,
                .OutErrors = 3,
                .InDropped = 7,
                .OutDropped = 2,
                .InDroppedPercent = 3,
                .OutDroppedPercent = 66}},
      {"90.7 s count as 90",
       milliseconds(90'700),
       {.InBytes = 900, .OutBytes = 1800},
       0,
       NetRates{.InBytes = 10, .OutBytes = 20}},
      {"the rate is truncated before the link share",
       milliseconds(2000),
       {.InBytes = 3999},
       16'000,
       NetRates{.InBytes = 1999.5, .InPercent = 99.95}},
      {"drops without packets", milliseconds(1000), {.InDropped = 5}, 0, NetRates{.InDropped = 5}},
      {"less than a whole second apart", milliseconds(999), {.InBytes = 10}, 0, std::nullopt},
      // The interface was deleted and created again between the samples.
      {"a counter that went down is a reset",
       milliseconds(10'000),
       {.InBytes = 100, .OutBytes = -6000},
       0,
       std::nullopt},
      {"so is a dropped count that went down",
       milliseconds(10'000),
       {.InBytes = 100, .InDropped = -1},
       0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The base counters are above zero so that a negative delta still ends in a possible counter:
    // 6000 - 6000 leaves OutBytes at 0, lower than before but not negative.
    host::NetIf p{.Iface = "eth0",
                  .InBytes = 5000,
                  .InPackages = 50,
                  .InDropped = 1,
                  .OutBytes = 6000,
                  .OutPackages = 60,
                  .TS = kStart};
    host::NetIf n = p;
    n.InBytes += c.delta.InBytes;
    n.InPackages += c.delta.InPackages;
    n.InErrors += c.delta.InErrors;
    n.InDropped += c.delta.InDropped;
    n.OutBytes += c.delta.OutBytes;
    n.OutPackages += c.delta.OutPackages;
    n.OutErrors += c.delta.OutErrors;
    n.OutDropped += c.delta.OutDropped;
    n.SpeedBits = c.speed_bits;
    n.TS = kStart + c.apart;
    const auto got = ComputeNetRates(n, p);
    // This has to be an ASSERT, because the comparisons below dereference both optionals. Cases
    // that want no rates end at the continue.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->InBytes, c.want->InBytes) << c.name;
    EXPECT_DOUBLE_EQ(got->OutBytes, c.want->OutBytes) << c.name;
    EXPECT_DOUBLE_EQ(got->InPackets, c.want->InPackets) << c.name;
    EXPECT_DOUBLE_EQ(got->OutPackets, c.want->OutPackets) << c.name;
    EXPECT_DOUBLE_EQ(got->InErrors, c.want->InErrors) << c.name;
    EXPECT_DOUBLE_EQ(got->OutErrors, c.want->OutErrors) << c.name;
    EXPECT_EQ(got->InDropped, c.want->InDropped) << c.name;
    EXPECT_EQ(got->OutDropped, c.want->OutDropped) << c.name;
    EXPECT_DOUBLE_EQ(got->InPercent, c.want->InPercent) << c.name;
    EXPECT_DOUBLE_EQ(got->OutPercent, c.want->OutPercent) << c.name;
    EXPECT_EQ(got->InDroppedPercent, c.want->InDroppedPercent) << c.name;
    EXPECT_EQ(got->OutDroppedPercent, c.want->OutDroppedPercent) << c.name;
  }
}

host::NetIf Sample(std::string name, int64_t in_bytes, int64_t seconds) {
  return {.Iface = std::move(name), .InBytes = in_bytes, .InPackages = 1, .TS = kStart + std::chrono::seconds(seconds)};
}

TEST(NetHistory, PairsShiftAndVanishedInterfacesLeave) {
  NetHistory history;
  history.UpdateIfStats({Sample("eth0", 100, 0), Sample("eth1", 10, 0)});
  EXPECT_EQ(history.NetDelta("eth0", NetInBytes), 0);  // seen once
  EXPECT_EQ(history.GetIfStats().at("eth0").previous, nullptr);

  history.UpdateIfStats({Sample("eth0", 250, 60), Sample("eth1", 40, 60)});
  EXPECT_EQ(history.NetDelta("eth0", NetInBytes), 150);
  // The time stamp is treated like a counter, and its delta comes back in whole seconds.
  EXPECT_EQ(history.NetDelta("eth0", NetTS), 60);

  history.UpdateIfStats({Sample("eth0", 300, 120)});
  // 300 - 250: the delta is taken from the sample just before; the first one would give 200.
  EXPECT_EQ(history.NetDelta("eth0", NetInBytes), 50);
  // A delta of 0 is the answer for a vanished interface, for one never seen such as wlan0, and for
  // one seen once. The lookup in GetIfStats is what proves that the entry is gone.
  EXPECT_EQ(history.NetDelta("eth1", NetInBytes), 0);
  EXPECT_FALSE(history.GetIfStats().contains("eth1"));
  EXPECT_EQ(history.NetDelta("wlan0", NetInBytes), 0);

  // Back again: it starts over, as an interface seen once.
  history.UpdateIfStats({Sample("eth0", 400, 180), Sample("eth1", 5, 180)});
  EXPECT_EQ(history.GetIfStats().at("eth1").previous, nullptr);
}

}  // namespace
}  // namespace agent::collectors
