// Kernel lines of the system log in the traditional syslog layout:
//
//   Dec 14 17:45:01 web1 kernel: [1234.567890] EXT4-fs error ...
//   Dec  4 17:45:01 web1 kernel: Out of memory: Kill process 123
//
// month, day (a one-digit day padded with a blank), time, host, facility with
// a colon, optionally the kernel's bracketed seconds since boot, the text.
#pragma once

#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace agent::host {

struct KlogInfo {
  std::string_view facility;  // always "kernel"
  std::string_view message;   // a suffix of the parsed line
};

// Reads "Jan 2 15:04:05" given as its three fields: an English three-letter
// month (any letter case), a day of one or two digits valid in that month, a
// 24-hour time with two-digit minutes and seconds and an optional fraction.
// The year is the current one; the result is local wall-clock time.
[[nodiscard]] std::expected<std::time_t, std::string> FormatTime(std::string_view month, std::string_view day,
                                                                 std::string_view time);

// The kernel line's message, or nullopt for a line that is not a kernel line
// in this layout: fewer than 6 blank-separated fields, another facility, a
// date that does not read, or no field where the machine time would stand.
// The message starts after the machine time when that field holds a
// bracketed decimal number, at that field otherwise.
[[nodiscard]] std::optional<KlogInfo> AnalysisKlogString(std::string_view line);

}  // namespace agent::host
