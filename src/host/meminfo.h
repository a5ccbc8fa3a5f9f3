// Memory figures of /proc/meminfo, in KiB exactly as the kernel writes them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace agent::host {

// A figure whose line is absent stays 0.
struct Mem {
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  uint64_t MemAvailable = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;  // SwapTotal - SwapFree
  uint64_t SwapFree = 0;

  bool operator==(const Mem&) const = default;
};

inline constexpr std::size_t kMemInfoLimit = 1 << 20;

// Only lines of the form "<wanted key:> <number> kB" count; a number that
// does not convert drops its line.
Mem ParseMemInfo(std::string_view text);

// Reads and parses <root>/proc/meminfo.
[[nodiscard]] std::expected<Mem, std::string> MemInfo(std::string_view root = "/");

}  // namespace agent::host
