/*
 * Tests the process-wide configuration record, which readers take as a shared snapshot and writers
 * replace through Publish or Update. Each test holds a ConfigGuard, so the record it found is put
 * back at the end.
 */
#include "config/config.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config_guard.h"

namespace agent::config {
namespace {

TEST(Current, IsNeverNull) {
  ConfigGuard guard;
  ASSERT_NE(Current(), nullptr);
  // Publishing null leaves an empty record in place, so readers need no null check.
  Publish(nullptr);
  ASSERT_NE(Current(), nullptr);
  EXPECT_EQ(Current()->Ip, "");
}

TEST(Update, LeavesSnapshotsAlreadyTakenUnchanged) {
  ConfigGuard guard;
  auto first = std::make_shared<GlobalConfig>();
  first->Ip = "127.0.0.2";
  Publish(first);
  auto before = Current();
  Update([](GlobalConfig& c) { c.Zk = "127.0.0.1:2181"; });
  EXPECT_EQ(before->Zk, "");
  EXPECT_EQ(Current()->Zk, "127.0.0.1:2181");
  EXPECT_EQ(Current()->Ip, "127.0.0.2");
}

TEST(Update, ConcurrentWritersDoNotUndoEachOther) {
  ConfigGuard guard;
  Publish(std::make_shared<GlobalConfig>());
  constexpr int kRounds = 2000;
  std::jthread counter([] {
    // The two threads count in different fields, so an Update working from a stale copy would show
    // as a total below 2000.
    for (int i = 0; i < kRounds; ++i) Update([](GlobalConfig& c) { ++c.Package.Size; });
  });
  for (int i = 0; i < kRounds; ++i) Update([](GlobalConfig& c) { ++c.Package.Queuelen; });
  counter.join();
  EXPECT_EQ(Current()->Package.Size, kRounds);
  EXPECT_EQ(Current()->Package.Queuelen, kRounds);
}

}  // namespace
}  // namespace agent::config
