/*
 * Reads the kernel's block-device table and turns each accepted line into a DiskStats record.
 * ListDiskStats takes the time and the text, and ParseDiskStats splits the lines and has
 * CheckKernelRelease judge each word count against the release before any number is parsed. A line
 * with an unexpected word count is dropped on its own, whereas a bad number discards the records
 * gathered so far.
 */
#include "host/diskstats.h"

#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/parse.h"
#include "host/read_file.h"
#include "host/text.h"
#include "log/log.h"

namespace agent::host {
namespace {

// The order here is the order of the words on a line: entry i receives word 3 + i. Swapping two
// entries would still compile but would store the counters under the wrong names.
constexpr std::array<uint64_t DiskStats::*, 11> kCounters = {
    &DiskStats::ReadRequests,  &DiskStats::ReadMerged,  &DiskStats::ReadSectors,       &DiskStats::MsecRead,
    &DiskStats::WriteRequests, &DiskStats::WriteMerged, &DiskStats::WriteSectors,      &DiskStats::MsecWrite,
    &DiskStats::IosInProgress, &DiskStats::MsecTotal,   &DiskStats::MsecWeightedTotal,
};

}  // namespace

bool KernelVersion::Compare(std::size_t fields) const {
  // The three ranges do not overlap, so a release accepts one word count at most: 5.4 takes 18 and
  // 5.5 takes 20. With 5.15, a line of 18 words is logged and refused.
  const bool old = Major <= 3 || (Major == 4 && Minor <= 17);
  const bool discard = (Major == 4 && Minor >= 18) || (Major == 5 && Minor <= 4);
  const bool flush = (Major == 5 && Minor >= 5) || Major >= 6;
  if ((old && fields == 14) || (discard && fields == 18) || (flush && fields == 20)) return true;
  log::ERRORF("[util][KernelVersion][Compare] compare kernel version got false, version: {}.{}, size: {}", Major, Minor,
              fields);
  return false;
}

std::expected<KernelVersion, std::string> GeneKernelVersion(std::string_view release) {
  const std::size_t first_dot = release.find('.');
  if (first_dot == std::string_view::npos) {
    log::ERRORF("[sys][CheckKernelRelease] InValid kernel version: {}, Parse failed when split\n", release);
    return std::unexpected(fmt::format("InValid kernel version: {}", release));
  }
  const std::string_view major = release.substr(0, first_dot);
  std::string_view minor = release.substr(first_dot + 1);
  // Without a second dot, find gives npos and the whole rest is kept. "5.15.0-91-generic" leaves
  // "15" here.
  minor = minor.substr(0, minor.find('.'));
  KernelVersion version;
  auto major_number = base::ParseNumber<int>(major);
  if (!major_number) {
    return std::unexpected(fmt::format("parse major version: {} failed, err: {}", release, major_number.error()));
  }
  auto minor_number = base::ParseNumber<int>(minor);
  if (!minor_number) {
    return std::unexpected(fmt::format("parse minor version: {} failed, err: {}", release, minor_number.error()));
  }
  version.Major = *major_number;
  version.Minor = *minor_number;
  return version;
}

bool CheckKernelRelease(std::string_view release, std::size_t fields) {
  auto version = GeneKernelVersion(release);
  // The && keeps Compare from running on a release that did not parse; the error text is dropped,
  // as callers only need yes or no.
  return version && version->Compare(fields);
}

std::expected<std::vector<DiskStats>, std::string> ParseDiskStats(std::string_view text, std::string_view release,
                                                                  base::TimePoint ts) {
  std::vector<DiskStats> records;
  std::vector<std::string_view> words;
  while (!text.empty()) {
    Fields(NextLine(text), words);
    if (words.size() < 4) continue;
    // Tested before the release check, so an idle device is skipped without logging a mismatch. A
    // device that was written but has completed no read is skipped too.
    if (words[3] == "0") continue;  // never read
    // Compare accepts no fewer than 14 words, which is what keeps the highest index used below, 3
    // + 10 = 13, in range.
    if (!CheckKernelRelease(release, words.size())) continue;
    DiskStats record;
    auto major = base::ParseNumber<int>(words[0]);
    if (!major) return std::unexpected(std::move(major.error()));
    auto minor = base::ParseNumber<int>(words[1]);
    if (!minor) return std::unexpected(std::move(minor.error()));
    record.Major = *major;
    record.Minor = *minor;
    record.Device = std::string(words[2]);
    for (std::size_t i = 0; i < kCounters.size(); ++i) {
      auto counter = base::ParseNumber<uint64_t>(words[3 + i]);
      if (!counter) return std::unexpected(std::move(counter.error()));
      // For i = 4 this stores words[7] in WriteRequests.
      record.*kCounters[i] = *counter;
    }
    record.TS = ts;
    records.push_back(std::move(record));
  }
  return records;
}

std::expected<std::vector<DiskStats>, std::string> ListDiskStats(std::string_view root, std::string_view release,
                                                                 const base::Clock& clock) {
  const base::TimePoint now = clock();
  const auto path = UnderRoot(root, "proc/diskstats");
  auto text = ReadProcFile(path, kDiskStatsLimit);
  if (!text) {
    // Existence is looked at only after the read failed, to choose the message. The error_code
    // overload reports trouble by returning false instead of throwing.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::unexpected(fmt::format("{} not exists", path.string()));
    return std::unexpected(std::move(text.error()));
  }
  return ParseDiskStats(*text, release, now);
}

}  // namespace agent::host
