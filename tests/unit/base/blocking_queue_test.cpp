#include "base/blocking_queue.h"

#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace agent::base {
namespace {

TEST(BlockingQueue, AFullQueueBlocksTheProducerUntilAnItemIsTaken) {
  BlockingQueue<int> queue(2);
  ASSERT_TRUE(queue.Push(1));
  ASSERT_TRUE(queue.Push(2));
  std::jthread producer([&] { EXPECT_TRUE(queue.Push(3)); });
  EXPECT_EQ(queue.Pop(), 1);  // makes room for the blocked push
  producer.join();
  EXPECT_EQ(queue.Pop(), 2);
  EXPECT_EQ(queue.Pop(), 3);
}

TEST(BlockingQueue, CloseRefusesPushesButLetsTheQueuedItemsBeTaken) {
  BlockingQueue<int> queue(1);
  ASSERT_TRUE(queue.Push(1));
  std::jthread blocked([&] { EXPECT_FALSE(queue.Push(2)); });
  queue.Close();
  blocked.join();
  EXPECT_EQ(queue.Pop(), 1);
  EXPECT_EQ(queue.Pop(), std::nullopt);
  EXPECT_FALSE(queue.Push(3));
}

TEST(BlockingQueue, AStopRequestEndsAWaitForAnItemButNotTheTakingOfOne) {
  BlockingQueue<int> queue(2);
  std::stop_source stop;
  std::jthread waiter([&] { EXPECT_EQ(queue.Pop(stop.get_token()), std::nullopt); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  waiter.join();
  ASSERT_TRUE(queue.Push(1));
  EXPECT_EQ(queue.Pop(stop.get_token()), 1);
  EXPECT_EQ(queue.TryPop(), std::nullopt);
  ASSERT_TRUE(queue.Push(2));
  EXPECT_EQ(queue.TryPop(), 2);
}

TEST(BlockingQueue, WaitingCountsTheItemsOfBlockedProducers) {
  BlockingQueue<int> queue(2);
  EXPECT_EQ(queue.Waiting(), 0u);
  ASSERT_TRUE(queue.Push(1));
  ASSERT_TRUE(queue.Push(2));
  EXPECT_EQ(queue.Waiting(), 2u);
  std::jthread producer([&] { EXPECT_TRUE(queue.Push(3)); });
  while (queue.Waiting() < 3) std::this_thread::yield();
  EXPECT_EQ(queue.Pop(), 1);
  // The freed slot is the blocked producer's, whether or not it has woken yet.
  EXPECT_EQ(queue.Waiting(), 2u);
  producer.join();
  EXPECT_EQ(queue.Waiting(), 2u);
  EXPECT_EQ(queue.Pop(), 2);
  EXPECT_EQ(queue.Waiting(), 1u);
}

}  // namespace
}  // namespace agent::base
