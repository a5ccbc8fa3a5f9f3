// Resending spill files (pipeline/spill_store.h) to their destination.
//
// Each destination (pipeline/destination.h) has one resend task, which wakes
// every second, takes the files of the destination's spill directory that
// are older than resend.splittime and not being written, newest first, and
// sends each in chunks of 1000 values; a file is deleted once all of it was
// delivered. Files older than resend.retentiontime are deleted unread.
// A directory known to hold no spill file (missing, or listed without one)
// is not listed every second: the task then sleeps until its destination
// spills a batch, or for kIdleListing at most, so that files put there some
// other way are found too.
// Delivery is at least once: a file that fails part-way is sent again from
// its beginning on a later pass. A file that cannot be read (no permission,
// a read error) is logged once and skipped: the pass goes on with the older
// files, and retention deletes it in time. A chunk that cannot be delivered
// is retried, with pauses, until a newer resendable file shows up in the
// directory; the pass then gives up so that the newest data goes first.
//
// Sending is paced: a pause of 0-32 s after each delivered chunk and file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/rand.h"
#include "base/ticker.h"
#include "metrics/metric_value.h"
#include "metrics/statistics.h"
#include "pipeline/destination.h"
#include "pipeline/spill_store.h"

namespace agent::pipeline {

// Three attempts to deliver `values` to `destination`. Retries count in the
// destination's counter and pause on `timer` for `random` seconds (as
// SendWithRetries). False after the third failure or when `stop` is
// requested during a pause.
bool SendChunk(Destination& destination, std::span<const metrics::MetricValue> values, base::Timer& timer,
               base::Random& random, std::stop_token stop = {});

enum class ResendResult { kDelivered, kUnreadable, kNotDelivered };

// Longest sleep of a resend task whose directory holds no spill file.
inline constexpr std::chrono::seconds kIdleListing{60};

// The resend side of one destination's spill directory. The writing flags
// come from the one SpillStore.
class Resender {
 public:
  // `destination`, `store` and `stats` must outlive the object and its task.
  // `clock` gives the Unix time that ages the files; `timer` runs the pauses
  // and `random` draws their lengths.
  Resender(Destination& destination, SpillStore& store, metrics::Statistics& stats,
           base::Clock clock = base::SystemClock(), base::Timer& timer = base::RealTimer(),
           base::Random& random = base::SystemRandom());
  Resender(const Resender&) = delete;
  Resender& operator=(const Resender&) = delete;

  // Starts the resend task: wait one second, one pass, repeat; after a pass
  // that found no spill file, wait for the destination's next spill instead,
  // or kIdleListing at most. The task ends when the returned thread is
  // stopped (or destroyed).
  [[nodiscard]] std::jthread StartResendTask();

  // One pass over the directory: records its newest resendable file, then
  // resends from the newest to the oldest, stopping at the first file that
  // is not delivered whole; unreadable files are skipped. True when the
  // directory was missing or listed without any spill file.
  bool ResendPass(std::stop_token stop = {});

  // Resendable file names at Unix time `now`, ascending; deletes the files
  // older than the retention time on the way.
  std::vector<int64_t> ListResendableDroppingExpired(int64_t now);

  // Sends the file `path` in chunks and deletes it once all of it was
  // delivered. A file that cannot be read to its end is kept.
  ResendResult ResendFile(const std::string& path, std::stop_token stop = {});

  // Retries `values` with pauses of up to `pause_bound` - 1 seconds until
  // they are delivered (true) or a newer resendable file exists (false).
  bool SendUntilANewerFile(std::span<const metrics::MetricValue> values, int64_t pause_bound,
                           std::stop_token stop = {});

  // Whether the directory now has a newer resendable file than the one
  // recorded at the start of the last pass.
  bool HasNewerFile();

 private:
  // The resendable files, and whether the directory is known to hold no
  // spill file.
  struct Listing {
    std::vector<int64_t> resendable;
    bool none = false;
  };
  Listing List(int64_t now, const std::string& dir);

  Destination& destination_;
  SpillStore& store_;
  metrics::Statistics& stats_;
  base::Clock clock_;
  base::Timer& timer_;
  base::Random& random_;
  std::atomic<int64_t> latest_file_{0};  // newest resendable file at the start of the last pass
};

}  // namespace agent::pipeline
