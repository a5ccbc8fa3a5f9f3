/*
 * Checks the three ways a thread gets its name: set by itself, inherited from a maker with a
 * scoped name, or given by StartNamedThread. Each name is read inside the thread concerned, and
 * that thread is joined before the result is used, so the captured strings need no lock.
 */
#include "base/thread_name.h"

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace agent::base {
namespace {

// Runs `body` on a new thread and returns what it returned.
std::string OnAThread(const std::function<std::string()>& body) {
  std::string out;
  std::thread([&] { out = body(); }).join();
  return out;
}

TEST(ThreadName, LongNamesAreCutToTheKernelsFifteenBytes) {
  // The name has 20 characters and 15 are kept, since Linux stores 16 bytes including the closing
  // zero.
  EXPECT_EQ(OnAThread([] {
              NameThisThread("g.ProcessMetricsSafe");
              return ThisThreadName();
            }),
            "g.ProcessMetric");
  EXPECT_EQ(OnAThread([] {
              NameThisThread("s.cpu");
              return ThisThreadName();
            }),
            "s.cpu");
}

// The threads a library makes take the name their maker had at the time.
TEST(ThreadName, AScopedNameIsInheritedByThreadsMadeMeanwhileAndThenRestored) {
  const auto seen = OnAThread([] {
    NameThisThread("startup");
    std::string inner;
    {
      // Ends with this block, which gives the thread its name startup back for the last read.
      const ScopedThreadName name("zk-client");
      std::thread([&] { inner = ThisThreadName(); }).join();
    }
    return inner + " " + ThisThreadName();
  });
  EXPECT_EQ(seen, "zk-client startup");
}

TEST(ThreadName, NamedThreadsRunTheirBodyWithOrWithoutTheStopToken) {
  std::string plain;
  std::string stoppable;
  bool stop_possible = false;
  StartNamedThread("pipe-consumer", [&] { plain = ThisThreadName(); }).join();
  // A default stop_token has stop_possible() false, so true shows that the body got a token tied
  // to a real stop source.
  StartNamedThread("pipe-flusher", [&](std::stop_token stop) {
    stoppable = ThisThreadName();
    stop_possible = stop.stop_possible();
  }).join();
  EXPECT_EQ(plain, "pipe-consumer");
  EXPECT_EQ(stoppable, "pipe-flusher");
  EXPECT_TRUE(stop_possible);
}

}  // namespace
}  // namespace agent::base
