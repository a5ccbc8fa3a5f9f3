// The three-attempt send shared by the batch sender and the resend tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>

#include "base/rand.h"
#include "base/ticker.h"

namespace agent::pipeline {

// One attempt, given its index (0, 1, 2).
using Attempt = std::function<std::expected<void, std::string>(int index)>;
// Told about each failed attempt, with its index and the error.
using AttemptFailed = std::function<void(int index, const std::string& error)>;

// Up to three attempts. Before the second attempt `retries` is raised by 1
// and the caller pauses random.Int(5) seconds on `timer`; before the third,
// again 1 and random.Int(30) seconds. True as soon as one attempt succeeds;
// false after the third failure, or when `stop` is requested during a pause.
bool SendWithRetries(const Attempt& attempt, std::atomic<int64_t>& retries, const AttemptFailed& failed,
                     base::Timer& timer, base::Random& random, std::stop_token stop = {});

}  // namespace agent::pipeline
