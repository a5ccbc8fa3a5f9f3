/*
 * Builds one record per network interface from the kernel's counter table and adds the link speed.
 * NetIfs reads the table, lets ParseNetDev filter and convert its lines, then completes each
 * record in place with a speed and a time. A failed read of the table fails the whole call,
 * whereas a failed read of a speed file costs just that figure.
 */
#include "host/netdev.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/parse.h"
#include "host/read_file.h"
#include "host/text.h"

namespace agent::host {
namespace {

// Entry i receives word i after the colon, so the order is that of the file's columns. ParseNetDev
// also takes the size of this table as the word count it requires.
constexpr std::array<int64_t NetIf::*, 16> kCounters = {
    &NetIf::InBytes,     &NetIf::InPackages,    &NetIf::InErrors,       &NetIf::InDropped,
    &NetIf::InFifoErrs,  &NetIf::InFrameErrs,   &NetIf::InCompressed,   &NetIf::InMulticast,
    &NetIf::OutBytes,    &NetIf::OutPackages,   &NetIf::OutErrors,      &NetIf::OutDropped,
    &NetIf::OutFifoErrs, &NetIf::OutCollisions, &NetIf::OutCarrierErrs, &NetIf::OutCompressed,
};

// Covers the blanks that pad interface names and the newline that ends a speed file.
constexpr std::string_view kSpace = " \t\n\r\v\f";

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Counters are summed modulo 2^64, as the kernel's counters wrap.
int64_t WrapAdd(int64_t a, int64_t b) {
  // Overflow of a signed sum is undefined in C++, so the addition is done unsigned, where it
  // wraps.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

bool HasPrefix(std::string_view name, std::span<const std::string> prefixes) {
  // Without prefixes there is no filter, and every name passes.
  if (prefixes.empty()) return true;
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& prefix) { return name.starts_with(prefix); });
}

}  // namespace

std::vector<NetIf> ParseNetDev(std::string_view text, std::span<const std::string> prefixes) {
  std::vector<NetIf> records;
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const std::string_view line = NextLine(text);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, colon));
    if (!HasPrefix(name, prefixes)) continue;
    Fields(line.substr(colon + 1), words);
    // Must come before the reads of words[1] and words[9], the received and sent packet counts.
    if (words.size() != kCounters.size()) continue;
    if (words[1] == "0" && words[9] == "0") continue;  // never carried a packet
    NetIf record;
    // The name is copied because the views point into the caller's text, which NetIfs drops on
    // return.
    record.Iface = std::string(name);
    for (std::size_t i = 0; i < kCounters.size(); ++i) {
      record.*kCounters[i] = base::ParseNumber<int64_t>(words[i]).value_or(0);
    }
    record.TotalBytes = WrapAdd(record.InBytes, record.OutBytes);
    record.TotalPackages = WrapAdd(record.InPackages, record.OutPackages);
    record.TotalErrors = WrapAdd(record.InErrors, record.OutErrors);
    record.TotalDropped = WrapAdd(record.InDropped, record.OutDropped);
    records.push_back(std::move(record));
  }
  return records;
}

int64_t ParseLinkSpeed(std::string_view text) {
  const auto mbits = base::ParseNumber<int64_t>(Trim(text));
  // Beyond this a product with 1e6 would overflow; no link is that fast.
  constexpr int64_t kMaxMbits = INT64_MAX / 1'000'000;
  // A speed of 1000 becomes 1000000000 bit/s; -1 and text that is no number both end as 0.
  if (!mbits || *mbits <= 0 || *mbits > kMaxMbits) return 0;
  return *mbits * 1'000'000;
}

std::expected<std::vector<NetIf>, std::string> NetIfs(std::string_view root, std::span<const std::string> prefixes,
                                                      const base::Clock& clock) {
  auto text = ReadProcFile(UnderRoot(root, "proc/net/dev"), kNetDevLimit);
  if (!text) return std::unexpected(std::move(text.error()));
  auto records = ParseNetDev(*text, prefixes);
  for (auto& record : records) {
    const auto speed = ReadFileCapped(UnderRoot(root, "sys/class/net") / record.Iface / "speed", kSpeedLimit);
    if (speed) record.SpeedBits = ParseLinkSpeed(*speed);
    // The clock is read anew for each record, so records of one call may carry different times.
    record.TS = clock();
  }
  return records;
}

}  // namespace agent::host
