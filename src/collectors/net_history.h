// The two newest samples of /proc/net/dev per interface, and the rates
// between them.
//
// The network sampler stores a sample every interval.net seconds; the
// network collector reads the pairs. An interface that is no longer listed
// leaves the history, so a host whose container interfaces come and go keeps
// only those it has now. Records are immutable once stored.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/netdev.h"

namespace agent::collectors {

struct NetIfPair {
  std::shared_ptr<const host::NetIf> newest;
  std::shared_ptr<const host::NetIf> previous;  // null for an interface seen once
};

using NetIfMap = std::map<std::string, NetIfPair, std::less<>>;

// Differences newest - previous (modulo 2^64, as the counters wrap).
int64_t NetInBytes(const host::NetIf& n, const host::NetIf& p);
int64_t NetOutBytes(const host::NetIf& n, const host::NetIf& p);
int64_t NetInPackages(const host::NetIf& n, const host::NetIf& p);
int64_t NetOutPackages(const host::NetIf& n, const host::NetIf& p);
int64_t NetInErrors(const host::NetIf& n, const host::NetIf& p);
int64_t NetOutErrors(const host::NetIf& n, const host::NetIf& p);
int64_t NetInDropped(const host::NetIf& n, const host::NetIf& p);
int64_t NetOutDropped(const host::NetIf& n, const host::NetIf& p);
// Whole seconds between the two records (truncated).
int64_t NetTS(const host::NetIf& n, const host::NetIf& p);

using NetDiff = int64_t (*)(const host::NetIf&, const host::NetIf&);

// What the collector reports for one interface over the d whole seconds
// between its records.
struct NetRates {
  double InBytes = 0;  // bytes/s
  double OutBytes = 0;
  double InPackets = 0;  // packets/s
  double OutPackets = 0;
  double InErrors = 0;  // errors/s
  double OutErrors = 0;
  double InDropped = 0;  // dropped between the samples, not divided by time
  double OutDropped = 0;
  double InPercent = 0;  // of the newest record's link speed; 0 when unknown
  double OutPercent = 0;
  double InDroppedPercent = 0;  // whole percent of the packets; 0 without packets
  double OutDroppedPercent = 0;
};

// The rates of a pair; nullopt when the records lie less than a whole second
// apart, where a rate would be a division by zero, or when a counter went
// down: the interface was reset (deleted and created again, say) between
// them, and the difference is no rate.
std::optional<NetRates> ComputeNetRates(const host::NetIf& n, const host::NetIf& p);

class NetHistory {
 public:
  NetHistory() = default;
  NetHistory(const NetHistory&) = delete;
  NetHistory& operator=(const NetHistory&) = delete;

  // Shifts each record in over its interface's newest one; interfaces
  // without a record leave the history.
  void UpdateIfStats(const std::vector<host::NetIf>& records);

  // A copy of the map made under the lock.
  NetIfMap GetIfStats() const;

  // `diff` applied to the pair of `iface`; 0 when it has no full pair.
  int64_t NetDelta(std::string_view iface, NetDiff diff) const;

 private:
  mutable std::shared_mutex mu_;
  NetIfMap stats_by_iface_;  // guarded by mu_
};

}  // namespace agent::collectors
