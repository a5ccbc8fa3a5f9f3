// Run-queue load averages of /proc/loadavg.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace agent::host {

struct Loadavg {
  double Avg1min = 0;
  double Avg5min = 0;
  double Avg15min = 0;

  bool operator==(const Loadavg&) const = default;
};

inline constexpr std::size_t kLoadAvgLimit = 4096;

// The first three words as numbers; the task counts and last pid after them
// are ignored. Fewer than three words, or a word that is not a number, fails.
[[nodiscard]] std::expected<Loadavg, std::string> ParseLoadAvg(std::string_view text);

// Reads and parses <root>/proc/loadavg.
[[nodiscard]] std::expected<Loadavg, std::string> LoadAvg(std::string_view root = "/");

}  // namespace agent::host
