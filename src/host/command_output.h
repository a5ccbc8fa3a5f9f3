// Parsers of the outputs of the collectors' shell commands and of the
// open-file tables (file-nr, file-max, limits.conf). Pure functions over
// text; the commands themselves are run by the collectors.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace agent::host {

// Counts of TCP connection states, from lines "<state> <count>" in any order.
struct SocketStates {
  double Estab = 0;
  double TimeWait = 0;
  double CloseWait = 0;

  bool operator==(const SocketStates&) const = default;
};

// A line beginning with "ESTAB", "TIME-WAIT" or "CLOSE-WAIT" sets that count
// to its second field (0 when missing or not a number); other lines are
// ignored, and an absent state stays 0.
SocketStates ParseSocketStates(std::string_view text);

// One process row of "top -b" as printed.
struct TopRow {
  std::string Pid;      // 1st column
  std::string User;     // 2nd
  std::string Cpu;      // 9th, %CPU
  std::string Mem;      // 10th, %MEM
  std::string Command;  // 12th

  bool operator==(const TopRow&) const = default;
};

inline constexpr std::size_t kTopRows = 5;

// The first five rows after the column header (the first line holding
// "PID USER") that have at least 12 columns and are not top itself.
std::vector<TopRow> ParseTopRows(std::string_view text);

// The pid printed by pgrep: "process not exist" when it printed nothing,
// "multiple process" when it printed several lines.
[[nodiscard]] std::expected<std::string, std::string> ParsePgrepPid(std::string_view text);

// The lines of `text` that contain `name` anywhere.
std::vector<std::string_view> LinesContaining(std::string_view text, std::string_view name);

// The pid column (2nd) of a "ps aux" line; the error is empty for a line of
// fewer than four columns (skipped without a word), else the parse failure.
[[nodiscard]] std::expected<int32_t, std::string> ParsePsPid(std::string_view line);

inline constexpr std::string_view kLimitUnable = "/etc/security/limits.conf is commented, limit unable";

// Mode 0: the fields of the first line (an empty text is "bad mode").
// Mode 1: the fields of the first line of exactly "* hard nofile <n>"
// (kLimitUnable when there is none). Other modes: "bad mode".
[[nodiscard]] std::expected<std::vector<std::string>, std::string> ParseSysOpenFileStat(std::string_view text,
                                                                                        int mode);

}  // namespace agent::host
