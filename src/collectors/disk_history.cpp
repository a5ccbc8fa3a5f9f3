/*
 * Keeps the last two disk records of each device and turns them into differences, rates and JSON.
 * UpdateDiskStats shifts a sample in under the exclusive lock, while readers take the shared lock
 * and either copy the map or apply one difference function to a pair. The difference functions are
 * stateless and take the newest record first; ComputeIoRates is built from them. Since a pair
 * holds pointers to const records, a copied map stays valid while the sampler goes on replacing
 * entries.
 */
#include "collectors/disk_history.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace agent::collectors {

namespace {

// 2006-01-02T15:04:05.999999999+07:00, trailing zeros of the fraction cut,
// "Z" for UTC.
std::string Rfc3339Nano(base::TimePoint t) {
  const std::tm local = base::LocalTime(t);
  const std::string text = base::LocalDateTimeText(t, local, 'T');
  const long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  // The sign comes from `offset` and the digits from its magnitude, as dividing a negative number
  // would give negative parts. With -12600 seconds, 12600 / 3600 is 3 and 12600 % 3600 / 60 is 30,
  // so the text ends in "-03:30".
  const long magnitude = std::labs(offset);
  return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
}

nlohmann::ordered_json RecordJson(const std::shared_ptr<const host::DiskStats>& r) {
  if (!r) return nullptr;
  return {
      {"Major", r->Major},
      {"Minor", r->Minor},
      {"Device", r->Device},
      {"ReadRequests", r->ReadRequests},
      {"ReadMerged", r->ReadMerged},
      {"ReadSectors", r->ReadSectors},
      {"MsecRead", r->MsecRead},
      {"WriteRequests", r->WriteRequests},
      {"WriteMerged", r->WriteMerged},
      {"WriteSectors", r->WriteSectors},
      {"MsecWrite", r->MsecWrite},
      {"IosInProgress", r->IosInProgress},
      {"MsecTotal", r->MsecTotal},
      {"MsecWeightedTotal", r->MsecWeightedTotal},
      {"TS", Rfc3339Nano(r->TS)},
  };
}

// The kernel prints the time fields of /proc/diskstats as 32-bit numbers of
// milliseconds, which wrap after about 49 days of I/O time: their difference
// is taken modulo 2^32.
uint64_t MillisecondsBetween(uint64_t newest, uint64_t previous) { return static_cast<uint32_t>(newest - previous); }

}  // namespace

nlohmann::ordered_json DiskStatsJson(const DiskStatsMap& map) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The inner braces make a JSON array: the library builds an object only when every element is a
  // two-element array starting with a string, and these elements are objects or null.
  for (const auto& [device, pair] : map) out[device] = {RecordJson(pair.newest), RecordJson(pair.previous)};
  return out;
}

uint64_t IOReadSectors(const host::DiskStats& n, const host::DiskStats& p) { return n.ReadSectors - p.ReadSectors; }
uint64_t IOWriteSectors(const host::DiskStats& n, const host::DiskStats& p) { return n.WriteSectors - p.WriteSectors; }
uint64_t IOReadRequests(const host::DiskStats& n, const host::DiskStats& p) { return n.ReadRequests - p.ReadRequests; }
uint64_t IOWriteRequests(const host::DiskStats& n, const host::DiskStats& p) {
  return n.WriteRequests - p.WriteRequests;
}
uint64_t IOReadMerged(const host::DiskStats& n, const host::DiskStats& p) { return n.ReadMerged - p.ReadMerged; }
uint64_t IOWriteMerged(const host::DiskStats& n, const host::DiskStats& p) { return n.WriteMerged - p.WriteMerged; }
uint64_t IOMsecTotal(const host::DiskStats& n, const host::DiskStats& p) {
  // A wrapped counter still gives the true difference: from 4294967290 to 10 the result is 16.
  return MillisecondsBetween(n.MsecTotal, p.MsecTotal);
}

uint64_t IOAwait(const host::DiskStats& n, const host::DiskStats& p) {
  const uint64_t requests = IOReadRequests(n, p) + IOWriteRequests(n, p);
  // Guards the integer division below. With requests, 30 ms of reading and 50 ms of writing over
  // 20 requests give 4.
  if (requests == 0) return 0;
  return (MillisecondsBetween(n.MsecRead, p.MsecRead) + MillisecondsBetween(n.MsecWrite, p.MsecWrite)) / requests;
}

uint64_t IOTs(const host::DiskStats& n, const host::DiskStats& p) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(n.TS - p.TS).count());
}

std::optional<IoRates> ComputeIoRates(const host::DiskStats& n, const host::DiskStats& p) {
  constexpr uint64_t kSectorSize = 512;
  const uint64_t duration = IOTs(n, p);
  const uint64_t e = duration / 1000;
  // Besides refusing close samples, this keeps `e` from being a zero divisor below: 999 ms gives 0
  // and no rates, 2999 ms gives 2.
  if (e == 0) return std::nullopt;
  const uint64_t use = IOMsecTotal(n, p);
  const uint64_t riops = IOReadRequests(n, p);
  const uint64_t wiops = IOWriteRequests(n, p);
  auto rate = [e](uint64_t delta) { return static_cast<double>(delta / e); };
  IoRates rates;
  // The division comes before the multiplication, so the result is a whole multiple of 512: 1001
  // sectors in 2 seconds give 500 * 512 = 256000.
  rates.ReadBytes = static_cast<double>(kSectorSize * (IOReadSectors(n, p) / e));
  rates.WriteBytes = static_cast<double>(kSectorSize * (IOWriteSectors(n, p) / e));
  rates.ReadRequests = rate(riops);
  rates.WriteRequests = rate(wiops);
  rates.Await = rate(IOAwait(n, p));
  rates.ReadMerged = rate(IOReadMerged(n, p));
  rates.WriteMerged = rate(IOWriteMerged(n, p));
  // Uses the milliseconds rather than `e`, so no part of a second is lost: 250 busy of 1000 gives
  // 25.
  rates.Util = duration >= use ? static_cast<double>(use) / static_cast<double>(duration) * 100 : 100;
  rates.ReadRequestsDelta = static_cast<double>(riops);
  rates.WriteRequestsDelta = static_cast<double>(wiops);
  return rates;
}

void DiskHistory::UpdateDiskStats(const std::vector<host::DiskStats>& records) {
  std::unique_lock lock(mu_);
  // Taken before the loop, because the loop inserts into stats_by_device_ and so changes its size.
  const bool same_count = records.size() == stats_by_device_.size();
  DiskStatsMap rebuilt;
  for (const auto& record : records) {
    const auto stored = stats_by_device_.find(record.Device);
    if (stored != stats_by_device_.end() &&
        base::UnixSecondsOf(stored->second.newest->TS) == base::UnixSecondsOf(record.TS)) {
      // The kept pair must go into the rebuilt map too, or the assignment at the end would drop a
      // device that is still present.
      if (!same_count) rebuilt.insert_or_assign(record.Device, stored->second);
      continue;
    }
    // The stored newest record becomes the previous one by sharing its pointer. The pair has to be
    // complete before insert_or_assign overwrites the entry that `stored` refers to.
    DiskStatsPair pair{std::make_shared<const host::DiskStats>(record),
                       stored == stats_by_device_.end() ? nullptr : stored->second.newest};
    if (!same_count) rebuilt.insert_or_assign(record.Device, pair);
    stats_by_device_.insert_or_assign(record.Device, std::move(pair));
  }
  if (!same_count) stats_by_device_ = std::move(rebuilt);
}

DiskStatsMap DiskHistory::GetDiskStats() const {
  std::shared_lock lock(mu_);
  return stats_by_device_;
}

uint64_t DiskHistory::IODelta(std::string_view device, IODiff diff) const {
  std::shared_lock lock(mu_);
  const auto it = stats_by_device_.find(device);
  // Only `previous` needs a null check, since UpdateDiskStats gives every entry a newest record.
  if (it == stats_by_device_.end() || !it->second.previous) return 0;
  // Runs with the shared lock held, so `diff` must not call UpdateDiskStats, which needs the lock
  // exclusively.
  return diff(*it->second.newest, *it->second.previous);
}

}  // namespace agent::collectors
