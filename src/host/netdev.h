// Interface counters of /proc/net/dev and link speeds of /sys/class/net.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace agent::host {

// One interface line plus its link speed. The sixteen counters are those
// after the colon, in file order.
struct NetIf {
  std::string Iface{};
  int64_t InBytes = 0;
  int64_t InPackages = 0;
  int64_t InErrors = 0;
  int64_t InDropped = 0;
  int64_t InFifoErrs = 0;
  int64_t InFrameErrs = 0;
  int64_t InCompressed = 0;
  int64_t InMulticast = 0;
  int64_t OutBytes = 0;
  int64_t OutPackages = 0;
  int64_t OutErrors = 0;
  int64_t OutDropped = 0;
  int64_t OutFifoErrs = 0;
  int64_t OutCollisions = 0;
  int64_t OutCarrierErrs = 0;
  int64_t OutCompressed = 0;
  int64_t TotalBytes = 0;     // in + out
  int64_t TotalPackages = 0;  // in + out
  int64_t TotalErrors = 0;    // in + out
  int64_t TotalDropped = 0;   // in + out
  int64_t SpeedBits = 0;      // link speed in bit/s, 0 when unknown
  base::TimePoint TS{};       // when the record was completed

  bool operator==(const NetIf&) const = default;
};

inline constexpr std::size_t kNetDevLimit = 4 << 20;
inline constexpr std::size_t kSpeedLimit = 64;

// The interface lines of a /proc/net/dev table, in file order, without speed
// and time:
// - lines without a colon (the headers) are skipped, and so are lines whose
//   text after the colon is not exactly sixteen words;
// - with prefixes, only names that begin with one of them are kept;
// - an interface that never received nor sent a packet (both counts "0") is
//   skipped;
// - a counter that does not parse counts as 0.
std::vector<NetIf> ParseNetDev(std::string_view text, std::span<const std::string> prefixes);

// The link speed in bit/s from the text of a speed file (Mbit/s); 0 for an
// unknown (-1), zero or unreadable speed.
int64_t ParseLinkSpeed(std::string_view text);

// Reads <root>/proc/net/dev and, per kept interface,
// <root>/sys/class/net/<name>/speed (a missing file leaves the speed 0); each
// record is stamped with `clock` after its speed is read.
[[nodiscard]] std::expected<std::vector<NetIf>, std::string> NetIfs(std::string_view root,
                                                                    std::span<const std::string> prefixes,
                                                                    const base::Clock& clock);

}  // namespace agent::host
