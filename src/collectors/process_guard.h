// The sleep guard of the monitored-process metrics.
//
// Each value of a monitored process carries its pid in the tags. A service
// that keeps spawning new pids would multiply the tag sets without bound, so
// each monitored name keeps a record of the pids it has seen and falls
// asleep once more than kNewPidThreshold new pids have shown up since its
// last recovery: asleep, and for kPidHiddenSeconds after each time it fell
// asleep, the tags carry pid -1 instead of the real pid. The record recovers
// at the first collection in which every matching pid had been seen before.
//
// States of a record: new (created by this collection: learns its pids,
// counts nothing), normal, sleep. Records expire 8 hours after the last
// collection that found their process; a pid is forgotten 1 hour after it
// was last seen.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/expiring_map.h"
#include "base/ticker.h"

namespace agent::collectors {

inline constexpr int kNewPidThreshold = 5;
inline constexpr int64_t kPidHiddenSeconds = 180;
inline constexpr std::chrono::hours kPidMemory{1};
inline constexpr std::chrono::hours kPidMemoryPurge{2};
inline constexpr std::chrono::hours kRecordMemory{8};
inline constexpr std::chrono::hours kRecordMemoryPurge{24};

// 1 -> "cmd" (match on the program name), 2 -> "arg" (match on the
// arguments), anything else "".
std::string_view ProcessTypeName(int32_t type);

// What one collection of one monitored name puts on its values.
struct GuardedPass {
  std::string AliveTag;              // the first "sys.host.process.alive" value
  std::vector<std::string> PidTags;  // the values of each matching pid, in order
};

class ProcessSleepGuard {
 public:
  // `clock` gives the Unix seconds of the sleep times, `timer` the expiry of
  // records and pids.
  explicit ProcessSleepGuard(base::Clock clock = base::SystemClock(), base::Timer& timer = base::RealTimer());
  ProcessSleepGuard(const ProcessSleepGuard&) = delete;
  ProcessSleepGuard& operator=(const ProcessSleepGuard&) = delete;

  // One collection of the monitored (name, type) that found `pids`. With no
  // pid the record is not stored (a new one is forgotten again).
  GuardedPass Pass(const std::string& name, int32_t type, const std::vector<int32_t>& pids);

 private:
  struct Record;

  std::shared_ptr<Record> Lookup(const std::string& name, int32_t type, int64_t now);
  static void SeePid(Record& record, int& stable, int32_t pid, int64_t now);

  base::Clock clock_;
  base::Timer& timer_;
  base::ExpiringMap<std::string, std::shared_ptr<Record>> records_;
};

}  // namespace agent::collectors
