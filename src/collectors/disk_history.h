// The two newest samples of /proc/diskstats per device, and the rates
// between them.
//
// The history sampler stores a sample once a second; the disk I/O collector
// and the cache route read the pairs. Records are immutable once stored:
// readers share them and may keep them after the lock is released.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/diskstats.h"

namespace agent::collectors {

// Newest and previous record of one device; `previous` is null for a device
// seen once.
struct DiskStatsPair {
  std::shared_ptr<const host::DiskStats> newest;
  std::shared_ptr<const host::DiskStats> previous;
};

using DiskStatsMap = std::map<std::string, DiskStatsPair, std::less<>>;

// Differences newest - previous of one counter, modulo 2^64 like the
// counters themselves; of the millisecond fields (IOMsecTotal, the times in
// IOAwait) modulo 2^32, the width the kernel prints them in.
uint64_t IOReadSectors(const host::DiskStats& n, const host::DiskStats& p);
uint64_t IOWriteSectors(const host::DiskStats& n, const host::DiskStats& p);
uint64_t IOReadRequests(const host::DiskStats& n, const host::DiskStats& p);
uint64_t IOWriteRequests(const host::DiskStats& n, const host::DiskStats& p);
uint64_t IOReadMerged(const host::DiskStats& n, const host::DiskStats& p);
uint64_t IOWriteMerged(const host::DiskStats& n, const host::DiskStats& p);
uint64_t IOMsecTotal(const host::DiskStats& n, const host::DiskStats& p);
// Milliseconds per request completed between the two, 0 when none was.
uint64_t IOAwait(const host::DiskStats& n, const host::DiskStats& p);
// Whole milliseconds between the two reads.
uint64_t IOTs(const host::DiskStats& n, const host::DiskStats& p);

using IODiff = uint64_t (*)(const host::DiskStats&, const host::DiskStats&);

// What the collector reports for one device. `e` is the whole seconds
// between the samples; each rate is a difference divided by `e` in unsigned
// integer arithmetic.
struct IoRates {
  double ReadBytes = 0;      // 512 * (sectors read / e)
  double WriteBytes = 0;     // 512 * (sectors written / e)
  double ReadRequests = 0;   // reads completed / e
  double WriteRequests = 0;  // writes completed / e
  double Await = 0;          // IOAwait / e
  double ReadMerged = 0;     // merged reads / e
  double WriteMerged = 0;    // merged writes / e
  double Util = 0;           // percent of the time busy, at most 100
  // Not divided by time: the gauges disk_io_read_requests and
  // disk_io_write_requests show these.
  double ReadRequestsDelta = 0;
  double WriteRequestsDelta = 0;
};

// The rates of a pair, nullopt when the samples lie less than a second
// apart.
std::optional<IoRates> ComputeIoRates(const host::DiskStats& n, const host::DiskStats& p);

// The map as the cache route shows it: device -> [newest, previous], each
// null or an object of the record's fields, "TS" as an RFC 3339 text in the
// local zone with the fraction of the second.
nlohmann::ordered_json DiskStatsJson(const DiskStatsMap& map);

class DiskHistory {
 public:
  DiskHistory() = default;
  DiskHistory(const DiskHistory&) = delete;
  DiskHistory& operator=(const DiskHistory&) = delete;

  // Shifts one sample into the history. A device whose newest record was
  // read in the same whole second keeps its pair. When the number of devices
  // changes the map is rebuilt from this sample, so vanished devices are
  // dropped; with an unchanged count it is not.
  void UpdateDiskStats(const std::vector<host::DiskStats>& records);

  // A copy of the map made under the lock.
  DiskStatsMap GetDiskStats() const;

  // `diff` applied to the pair of `device`; 0 when it has no full pair.
  uint64_t IODelta(std::string_view device, IODiff diff) const;

 private:
  mutable std::shared_mutex mu_;
  DiskStatsMap stats_by_device_;  // guarded by mu_
};

}  // namespace agent::collectors
