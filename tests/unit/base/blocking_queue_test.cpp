/*
 * Exercises a bounded queue shared between threads: pushes that block while it is full, pops that
 * block while it is empty, and the ways those waits end. The call that is expected to block runs
 * on a jthread, while the test body frees room, closes the queue or requests a stop. Where a test
 * has to know that a producer is already blocked, it spins on Waiting(), which counts the items
 * still held by blocked producers as well as the stored ones.
 */
#include "base/blocking_queue.h"

#include <chrono>
#include <numeric>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace agent::base {
namespace {

TEST(BlockingQueue, AFullQueueBlocksTheProducerUntilAnItemIsTaken) {
  BlockingQueue<int> queue(2);
  ASSERT_TRUE(queue.Push(1));
  ASSERT_TRUE(queue.Push(2));
  // Nothing proves that this push has blocked before the first pop; the order 1, 2, 3 holds either
  // way.
  std::jthread producer([&] { EXPECT_TRUE(queue.Push(3)); });
  EXPECT_EQ(queue.Pop(), 1);  // makes room for the blocked push
  producer.join();
  EXPECT_EQ(queue.Pop(), 2);
  EXPECT_EQ(queue.Pop(), 3);
}

TEST(BlockingQueue, CloseRefusesPushesButLetsTheQueuedItemsBeTaken) {
  BlockingQueue<int> queue(1);
  ASSERT_TRUE(queue.Push(1));
  // The queue stays full until after the join, so this push fails whether it was already waiting
  // when Close came or started later.
  std::jthread blocked([&] { EXPECT_FALSE(queue.Push(2)); });
  queue.Close();
  blocked.join();
  EXPECT_EQ(queue.Pop(), 1);
  // Closed and drained, the queue answers nullopt instead of waiting for an item that cannot come.
  EXPECT_EQ(queue.Pop(), std::nullopt);
  EXPECT_FALSE(queue.Push(3));
}

TEST(BlockingQueue, AStopRequestEndsAWaitForAnItemButNotTheTakingOfOne) {
  BlockingQueue<int> queue(2);
  std::stop_source stop;
  std::jthread waiter([&] { EXPECT_EQ(queue.Pop(stop.get_token()), std::nullopt); });
  // Gives the waiter time to reach its wait. If it gets there late the result is the same, as the
  // queue is still empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  waiter.join();
  ASSERT_TRUE(queue.Push(1));
  // The stop was requested long before, yet the queued item is handed over: the token cuts short
  // the waiting, not the taking.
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

TEST(BlockingQueue, ARunLongerThanTheRoomGoesInPieceByPieceInOrder) {
  BlockingQueue<int> queue(3);
  const std::vector<int> want{0, 1, 2, 3, 4, 5, 6};
  std::vector<int> run = want;
  std::vector<size_t> pieces;  // the producer's own until it is joined
  std::jthread producer([&] {
    EXPECT_TRUE(queue.PushAll(std::span(run), [&](std::span<int> piece) { pieces.push_back(piece.size()); }));
  });
  while (queue.Waiting() < 7) std::this_thread::yield();

  // TakeUpTo appends to this vector and returns how many items still wait: 2 taken out of 7 leave
  // 5.
  std::vector<int> taken;
  // The room freed belongs to the waiting rest of the run.
  EXPECT_EQ(queue.TakeUpTo(taken, 2), 5u);
  while (taken.size() < want.size()) {
    ASSERT_TRUE(queue.WaitForItem());
    queue.TakeUpTo(taken, 10);
  }
  producer.join();
  EXPECT_EQ(taken, want);
  // How the later pieces are cut depends on the timing of the two threads, so only the first size
  // and the sum are fixed.
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.front(), 3u) << "the first piece fills the queue";
  EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), size_t{0}), want.size()) << "each item entered once";
  EXPECT_EQ(queue.Waiting(), 0u);
  EXPECT_EQ(queue.TakeUpTo(taken, 10), 0u);
  EXPECT_EQ(taken.size(), want.size()) << "nothing to take from an empty queue";
}

TEST(BlockingQueue, CloseEndsAWaitingRunAndTheWaitForItems) {
  BlockingQueue<int> queue(1);
  std::vector<int> run{1, 2, 3};
  std::jthread producer([&] { EXPECT_FALSE(queue.PushAll(std::span(run))); });
  while (queue.Waiting() < 3) std::this_thread::yield();
  // One item is stored and two are held by the producer. Close drops those two, so Waiting falls
  // from 3 to 1.
  queue.Close();
  producer.join();
  EXPECT_EQ(queue.Waiting(), 1u) << "the rest of the run was dropped";
  // On a closed queue this stays true while an item is left and turns false once the queue is
  // drained.
  ASSERT_TRUE(queue.WaitForItem());
  std::vector<int> taken;
  EXPECT_EQ(queue.TakeUpTo(taken, 5), 0u);
  EXPECT_EQ(taken, std::vector<int>{1});
  EXPECT_FALSE(queue.WaitForItem());

  BlockingQueue<int> open(2);
  std::stop_source stop;
  // This queue is never closed, so the false comes from the stop request. Declared last, the
  // jthread is joined before the queue and the stop source go away.
  std::jthread waiter([&] { EXPECT_FALSE(open.WaitForItem(stop.get_token())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
}

}  // namespace
}  // namespace agent::base
