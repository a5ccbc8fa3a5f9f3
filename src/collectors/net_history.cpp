/*
 * Keeps the two latest counter records of each interface and works out rates from such a pair.
 * Each batch given to UpdateIfStats turns an interface's newest record into its previous one.
 * Readers can copy the map and pass both records to ComputeNetRates, or ask NetDelta for a single
 * difference. A reader-writer lock guards the map, while the arithmetic functions hold no state.
 */
#include "collectors/net_history.h"

#include <chrono>
#include <cmath>
#include <mutex>

namespace agent::collectors {
namespace {

int64_t WrapSub(int64_t a, int64_t b) {
  // Subtracts as unsigned because signed overflow is undefined. A counter going from 2^63-1 to
  // 2^63, stored as the lowest int64_t, gives 1.
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// dropped * 100 / packets in whole numbers, truncated toward zero; wide
// enough that no counter value overflows.
double DroppedPercent(int64_t dropped, int64_t packets) {
  if (packets == 0) return 0;
  // The division is done on integers before the cast: 1 dropped of 3 packets gives 33.
  return static_cast<double>(static_cast<__int128>(dropped) * 100 / packets);
}

double LinkPercent(double rate, int64_t speed_bits) {
  if (speed_bits == 0) return 0;
  // The rate is in bytes and the speed in bits, hence the 8. A rate of 12500000.7 on a link of
  // 1000000000 is cut to 12500000 and gives 10 percent.
  return std::trunc(rate) * 8 * 100 / static_cast<double>(speed_bits);
}

// The counters the rates are taken of, all of which only grow while the
// interface lives.
bool CountersWentDown(const host::NetIf& n, const host::NetIf& p) {
  auto down = [](int64_t newest, int64_t previous) {
    // Compared as unsigned, so that a counter passing 2^63 does not look like a drop.
    return static_cast<uint64_t>(newest) < static_cast<uint64_t>(previous);
  };
  return down(n.InBytes, p.InBytes) || down(n.OutBytes, p.OutBytes) || down(n.InPackages, p.InPackages) ||
         down(n.OutPackages, p.OutPackages) || down(n.InErrors, p.InErrors) || down(n.OutErrors, p.OutErrors) ||
         down(n.InDropped, p.InDropped) || down(n.OutDropped, p.OutDropped);
}

}  // namespace

int64_t NetInBytes(const host::NetIf& n, const host::NetIf& p) { return WrapSub(n.InBytes, p.InBytes); }
int64_t NetOutBytes(const host::NetIf& n, const host::NetIf& p) { return WrapSub(n.OutBytes, p.OutBytes); }
int64_t NetInPackages(const host::NetIf& n, const host::NetIf& p) { return WrapSub(n.InPackages, p.InPackages); }
int64_t NetOutPackages(const host::NetIf& n, const host::NetIf& p) { return WrapSub(n.OutPackages, p.OutPackages); }
int64_t NetInErrors(const host::NetIf& n, const host::NetIf& p) { return WrapSub(n.InErrors, p.InErrors); }
int64_t NetOutErrors(const host::NetIf& n, const host::NetIf& p) { return WrapSub(n.OutErrors, p.OutErrors); }
int64_t NetInDropped(const host::NetIf& n, const host::NetIf& p) { return WrapSub(n.InDropped, p.InDropped); }
int64_t NetOutDropped(const host::NetIf& n, const host::NetIf& p) { return WrapSub(n.OutDropped, p.OutDropped); }

int64_t NetTS(const host::NetIf& n, const host::NetIf& p) {
  // Cut to whole seconds: 1900 ms counts as 1 and 900 ms as 0.
  return std::chrono::duration_cast<std::chrono::seconds>(n.TS - p.TS).count();
}

std::optional<NetRates> ComputeNetRates(const host::NetIf& n, const host::NetIf& p) {
  const int64_t seconds = NetTS(n, p);
  // With less than a second between the records there is nothing to divide by, and a counter that
  // fell, as after a reset, would give a false difference. One fallen counter discards all the
  // rates.
  if (seconds == 0 || CountersWentDown(n, p)) return std::nullopt;
  const auto d = static_cast<double>(seconds);
  const int64_t in_packets = NetInPackages(n, p);
  const int64_t out_packets = NetOutPackages(n, p);
  const int64_t in_dropped = NetInDropped(n, p);
  const int64_t out_dropped = NetOutDropped(n, p);
  NetRates rates;
  rates.InBytes = static_cast<double>(NetInBytes(n, p)) / d;
  rates.OutBytes = static_cast<double>(NetOutBytes(n, p)) / d;
  rates.InPackets = static_cast<double>(in_packets) / d;
  rates.OutPackets = static_cast<double>(out_packets) / d;
  rates.InErrors = static_cast<double>(NetInErrors(n, p)) / d;
  rates.OutErrors = static_cast<double>(NetOutErrors(n, p)) / d;
  // The dropped figures stay counts over the whole interval, while bytes, packets and errors are
  // per second.
  rates.InDropped = static_cast<double>(in_dropped);
  rates.OutDropped = static_cast<double>(out_dropped);
  rates.InPercent = LinkPercent(rates.InBytes, n.SpeedBits);
  rates.OutPercent = LinkPercent(rates.OutBytes, n.SpeedBits);
  rates.InDroppedPercent = DroppedPercent(in_dropped, in_packets);
  rates.OutDroppedPercent = DroppedPercent(out_dropped, out_packets);
  return rates;
}

void NetHistory::UpdateIfStats(const std::vector<host::NetIf>& records) {
  NetIfMap next;
  std::unique_lock lock(mu_);
  for (const auto& record : records) {
    NetIfPair pair;
    // Looked up in the old map, so a name listed twice in one batch ends with its last record as
    // newest and the earlier batch's record as previous.
    if (auto it = stats_by_iface_.find(record.Iface); it != stats_by_iface_.end()) pair.previous = it->second.newest;
    pair.newest = std::make_shared<const host::NetIf>(record);
    next.insert_or_assign(record.Iface, std::move(pair));
  }
  // An interface absent from this batch drops out here, and has no previous record at first if it
  // comes back.
  stats_by_iface_ = std::move(next);
}

NetIfMap NetHistory::GetIfStats() const {
  std::shared_lock lock(mu_);
  return stats_by_iface_;
}

int64_t NetHistory::NetDelta(std::string_view iface, NetDiff diff) const {
  std::shared_lock lock(mu_);
  const auto it = stats_by_iface_.find(iface);
  if (it == stats_by_iface_.end() || !it->second.previous) return 0;
  // newest needs no null test, as UpdateIfStats sets it on each entry it stores. `diff` runs under
  // the lock, so it must not call back into this history.
  return diff(*it->second.newest, *it->second.previous);
}

}  // namespace agent::collectors
