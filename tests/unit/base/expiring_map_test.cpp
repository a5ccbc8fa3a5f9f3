#include "base/expiring_map.h"

#include <string>

#include <gtest/gtest.h>

#include "support/virtual_timer.h"

namespace agent::base {
namespace {

using namespace std::chrono_literals;

TEST(ExpiringMap, EntriesExpireUnlessStoredAgain) {
  testing::VirtualTimer timer;
  ExpiringMap<std::string, int> map(1h, 10h, timer);
  map.Set("a", 1);
  map.Set("b", 2);

  timer.Advance(59min);
  EXPECT_EQ(map.Get("a"), 1);
  map.Set("b", 3);  // renews b's hour

  timer.Advance(1min);
  EXPECT_EQ(map.Get("a"), std::nullopt) << "an entry lives exactly one ttl after it was stored";
  EXPECT_EQ(map.Get("b"), 3);
  EXPECT_EQ(map.Get("missing"), std::nullopt);

  timer.Advance(59min);
  EXPECT_EQ(map.Get("b"), std::nullopt);
}

TEST(ExpiringMap, ExpiredEntriesArePurgedOncePerInterval) {
  testing::VirtualTimer timer;
  ExpiringMap<std::string, int> map(1h, 10h, timer);
  map.Set("old", 1);
  timer.Advance(9h + 30min);
  map.Set("young", 2);

  timer.Advance(29min);  // 9h59m: "old" expired long ago, no purge yet
  EXPECT_EQ(map.ItemCount(), 2u);
  EXPECT_EQ(map.Get("old"), std::nullopt);

  timer.Advance(1min);  // 10h: the purge drops "old" and keeps "young"
  EXPECT_EQ(map.ItemCount(), 1u);
  EXPECT_EQ(map.Get("young"), 2);

  timer.Advance(2h);  // "young" expired, next purge not before 20h
  EXPECT_EQ(map.ItemCount(), 1u);
  timer.Advance(8h);
  EXPECT_EQ(map.ItemCount(), 0u);
}

}  // namespace
}  // namespace agent::base
