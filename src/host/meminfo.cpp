#include "host/meminfo.h"

#include <array>
#include <utility>
#include <vector>

#include "host/read_file.h"
#include "host/text.h"

namespace agent::host {
namespace {

// The wanted keys, colon included, and the figure each one sets.
constexpr std::array<std::pair<std::string_view, uint64_t Mem::*>, 7> WANT = {{
    {"Buffers:", &Mem::Buffers},
    {"Cached:", &Mem::Cached},
    {"MemTotal:", &Mem::MemTotal},
    {"MemFree:", &Mem::MemFree},
    {"MemAvailable:", &Mem::MemAvailable},
    {"SwapTotal:", &Mem::SwapTotal},
    {"SwapFree:", &Mem::SwapFree},
}};

}  // namespace

Mem ParseMemInfo(std::string_view text) {
  Mem mem;
  std::vector<std::string_view> words;
  while (!text.empty()) {
    Fields(NextLine(text), words);
    // Key, number, unit: the two-word huge-page counts have no unit and
    // are not wanted anyway.
    if (words.size() != 3) continue;
    for (const auto& [key, field] : WANT) {
      if (words[0] != key) continue;
      if (auto number = ParseUint64(words[1])) mem.*field = *number;
      break;
    }
  }
  mem.SwapUsed = mem.SwapTotal - mem.SwapFree;
  return mem;
}

std::expected<Mem, std::string> MemInfo(std::string_view root) {
  auto text = ReadProcFile(UnderRoot(root, "proc/meminfo"), kMemInfoLimit);
  if (!text) return std::unexpected(std::move(text.error()));
  return ParseMemInfo(*text);
}

}  // namespace agent::host
