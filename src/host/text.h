// Splitting and number conversion for the text tables of /proc.
//
// Conversions return the value or a short reason and never throw; they accept
// exactly what the kernel writes (no sign, no blanks, the whole word).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace agent::host {

// Takes the first line off `text` and returns it without its line feed.
std::string_view NextLine(std::string_view& text);

// The words of `line` separated by runs of blanks, tabs and other ASCII white
// space, into `out` (cleared first, so a caller can reuse its capacity).
void Fields(std::string_view line, std::vector<std::string_view>& out);
std::vector<std::string_view> Fields(std::string_view line);

// `text` without the ASCII white space around it.
std::string_view TrimSpace(std::string_view text);

// Errors read like `parsing "12x": invalid syntax` or `... value out of range`.
[[nodiscard]] std::expected<uint64_t, std::string> ParseUint64(std::string_view word);
[[nodiscard]] std::expected<double, std::string> ParseFloat64(std::string_view word);

}  // namespace agent::host
