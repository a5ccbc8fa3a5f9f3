/*
 * Checks how /proc/net/dev and the link speed of each interface become NetIf records. NetIfs
 * filters by name prefix, adds up both directions into totals and stamps the records from the
 * clock it is given. An unreadable speed or counter gives a 0 in that field alone, whereas a
 * missing table fails the call.
 */
#include "host/netdev.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture_paths.h"
#include "support/settable_clock.h"

namespace agent::host {
namespace {

using testing::kProcFixtures;

std::vector<std::string> Names(const std::vector<NetIf>& records) {
  std::vector<std::string> names;
  for (const auto& r : records) names.push_back(r.Iface);
  return names;
}

TEST(NetIfs, PrefixesOverTheFixture) {
  struct Case {
    // An empty list means no filter. A prefix is matched against the start of the name, so eth
    // also takes eth0.100.
    std::vector<std::string> prefixes;
    std::vector<std::string> want;
  };
  // Headers, the interface that never carried a packet and the short line
  // are never listed.
  const Case cases[] = {
      {{}, {"lo", "eth0", "eth1", "eth0.100", "bond0", "tapvent0", "wlan0"}},
      {{"eth", "bond"}, {"eth0", "eth1", "eth0.100", "bond0"}},
      {{"lo"}, {"lo"}},
      {{"docker"}, {}},
  };
  testing::SettableClock clock(1700000000);
  for (const auto& c : cases) {
    auto got = NetIfs(kProcFixtures + "/normal", c.prefixes, clock.clock());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(Names(*got), c.want) << ::testing::PrintToString(c.prefixes);
  }
}

TEST(NetIfs, CountersSpeedsAndTime) {
  testing::SettableClock clock(1700000000);
  auto got = NetIfs(kProcFixtures + "/normal", {}, clock.clock());
  ASSERT_TRUE(got.has_value()) << got.error();
  // The test stops here on a wrong count, because the checks below index up to 6.
  ASSERT_EQ(got->size(), 7u);
  // The totals are sums of both directions: 123456 + 654321 = 777777 bytes, 7 + 4 = 11 dropped.
  const NetIf eth0{.Iface = "eth0",
                   .InBytes = 123456,
                   .InPackages = 200,
                   .InErrors = 1,
                   .InDropped = 7,
                   .InMulticast = 3,
                   .OutBytes = 654321,
                   .OutPackages = 300,
                   .OutErrors = 2,
                   .OutDropped = 4,
                   .OutFifoErrs = 5,
                   .OutCollisions = 6,
                   .OutCarrierErrs = 8,
                   .OutCompressed = 9,
                   .TotalBytes = 777777,
                   .TotalPackages = 500,
                   .TotalErrors = 3,
                   .TotalDropped = 11,
                   .SpeedBits = 1'000'000'000,
                   .TS = clock.clock()()};
  EXPECT_EQ((*got)[1], eth0);
  // No blank after the colon; a larger link.
  EXPECT_EQ((*got)[2].InBytes, 4294967296);
  // This speed and the byte count above are both beyond 32 bits, so the fields must be wider than
  // that.
  EXPECT_EQ((*got)[2].SpeedBits, 10'000'000'000);
  // No speed file (lo, the VLAN), -1 (bond0), garbage (wlan0): speed unknown.
  for (std::size_t i : {0u, 3u, 4u, 6u}) EXPECT_EQ((*got)[i].SpeedBits, 0) << (*got)[i].Iface;
  // A counter that does not parse counts as 0.
  EXPECT_EQ((*got)[6].InPackages, 0);
  // The bad counter does not spoil the later fields of its line.
  EXPECT_EQ((*got)[6].OutPackages, 4);
}

TEST(NetIfs, MissingFileIsAnError) {
  testing::SettableClock clock(1700000000);
  EXPECT_EQ(NetIfs(kProcFixtures + "/absent", {}, clock.clock()).error(),
            "open " + kProcFixtures + "/absent/proc/net/dev: no such file or directory");
}

TEST(ParseLinkSpeed, Table) {
  // The text is in Mbit/s, so 1000 becomes 1000 * 1,000,000 bit/s. The longest number would reach
  // about 10^23, far above the int64_t limit of about 9.2 * 10^18, and gives 0 like the other
  // values that cannot be used.
  const std::pair<const char*, int64_t> cases[] = {
      {"1000\n", 1'000'000'000}, {" 25000 ", 25'000'000'000}, {"-1\n", 0}, {"0", 0}, {"fast", 0}, {"", 0},
      {"99999999999999999", 0},  // would overflow in bit/s
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseLinkSpeed(text), want) << text;
}

}  // namespace
}  // namespace agent::host
