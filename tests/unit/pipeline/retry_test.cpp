/*
 * Runs SendWithRetries with scripted callbacks, a virtual timer and a random source pinned to one
 * end of its range, so that pauses can be checked as exact totals. The callbacks record the
 * indexes they are called with, and the checks compare these with the returned flag, the retry
 * counter and the timer's elapsed time. A second test has a stop request cut the sequence short.
 */
#include "pipeline/retry.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixed_random.h"
#include "support/virtual_timer.h"

namespace agent::pipeline {
namespace {

using namespace std::chrono_literals;
using End = testing::FixedRandom::End;

TEST(SendWithRetries, PausesBeforeTheSecondAndThirdAttemptsWithinTheirBounds) {
  struct Case {
    const char* what;
    End end;
    int succeed_at;  // index of the first attempt that succeeds; 3: none
    bool sent;
    // Sum of the pauses: the first is 0 to 4 seconds and the second 0 to 29, so all three attempts
    // take at most 33.
    std::chrono::seconds paused;
    int64_t retries;
    std::vector<int> failed;
  };
  const Case cases[] = {
      {"all fail, shortest pauses", End::kLowest, 3, false, 0s, 2, {0, 1, 2}},
      {"all fail, longest pauses", End::kHighest, 3, false, 4s + 29s, 2, {0, 1, 2}},
      {"first succeeds", End::kHighest, 0, true, 0s, 0, {}},
      {"second succeeds", End::kHighest, 1, true, 4s, 1, {0}},
      {"third succeeds", End::kHighest, 2, true, 4s + 29s, 2, {0, 1}},
  };
  for (const Case& c : cases) {
    testing::VirtualTimer timer;
    testing::FixedRandom random(c.end);
    std::atomic<int64_t> retries = 0;
    std::vector<int> attempts, failed;
    const bool sent = SendWithRetries(
        [&](int index) -> std::expected<void, std::string> {
          attempts.push_back(index);
          if (index >= c.succeed_at) return {};
          return std::unexpected("refused");
        },
        retries,
        [&](int index, const std::string& error) {
          EXPECT_EQ(error, "refused");
          failed.push_back(index);
        },
        timer, random);
    EXPECT_EQ(sent, c.sent) << c.what;
    EXPECT_EQ(timer.Elapsed(), c.paused) << c.what;
    EXPECT_EQ(retries, c.retries) << c.what;
    EXPECT_EQ(failed, c.failed) << c.what;
    // Success at index 1 gives min(2, 3) = 2 attempts; the value 3 gives min(4, 3) = 3, all of
    // them refused.
    EXPECT_EQ(attempts.size(), static_cast<size_t>(std::min(c.succeed_at + 1, 3))) << c.what;
  }
}

TEST(SendWithRetries, AStopDuringAPauseEndsWithoutAnotherAttempt) {
  testing::VirtualTimer timer;
  testing::FixedRandom random(End::kHighest);
  std::stop_source stop;
  std::atomic<int64_t> retries = 0;
  int attempts = 0;
  const bool sent = SendWithRetries(
      [&](int) -> std::expected<void, std::string> {
        ++attempts;
        // The stop is already pending when the pause after this refusal is due.
        stop.request_stop();
        return std::unexpected("refused");
      },
      retries, [](int, const std::string&) {}, timer, random, stop.get_token());
  EXPECT_FALSE(sent);
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace agent::pipeline
