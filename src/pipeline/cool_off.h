// Cool-off of one transfer (the main or the gray one).
//
// The batch sender counts delivered batches and failed attempts per window
// of at least ten batches. When a window ends with failures and no delivery,
// a cool-off opens at the start time of the batch that ended the window:
// 30 seconds the first time, then 60, 120 and 300, staying at 300. While it
// is open, batches go straight to disk without a send attempt. A window that
// ends with failures and at least one delivery closes the cool-off; one
// without failures leaves an expired cool-off in place, so the next step
// continues from it.
//
// Every field is atomic: the evaluation runs outside the batch lock and may
// overlap the next send.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::pipeline {

class CoolOff {
 public:
  // True while the cool-off is open at `now` (Unix seconds).
  bool IsOpen(int64_t now) const;

  void CountSuccess() { success_count_.fetch_add(1); }
  void CountFailure() { failed_count_.fetch_add(1); }

  // Ends the window whose last batch started at `start` (Unix seconds):
  // opens the next cool-off, closes it, or leaves it. Resets the counts.
  void Evaluate(int64_t start);

  int64_t SuccessCount() const { return success_count_.load(); }
  int64_t FailedCount() const { return failed_count_.load(); }
  int64_t StartSleepTime() const { return start_sleep_time_.load(); }  // 0: none
  int64_t SleepTime() const { return sleep_time_.load(); }             // seconds

 private:
  std::atomic<int64_t> success_count_{0};  // batches delivered in the window
  std::atomic<int64_t> failed_count_{0};   // failed attempts in the window
  std::atomic<int64_t> start_sleep_time_{0};
  std::atomic<int64_t> sleep_time_{0};
};

}  // namespace agent::pipeline
