/*
 * Turns the text printed by shell commands, and the open-file tables, into small typed results.
 * The parsers keep no state between calls; those that scan several lines let NextLine take one
 * line at a time off their own copy of the view, until it is empty or they have what they need.
 * LinesContaining returns views into the caller's text, so that text must outlive them, while the
 * rows and pids returned as strings are copies.
 */
#include "host/command_output.h"

#include "base/parse.h"
#include "host/text.h"

namespace agent::host {

SocketStates ParseSocketStates(std::string_view text) {
  SocketStates states;
  while (!text.empty()) {
    const std::string_view line = NextLine(text);
    double* target = nullptr;
    if (line.starts_with("ESTAB")) {
      target = &states.Estab;
    } else if (line.starts_with("TIME-WAIT")) {
      target = &states.TimeWait;
    } else if (line.starts_with("CLOSE-WAIT")) {
      target = &states.CloseWait;
    } else {
      continue;
    }
    // A state that appears twice keeps its last line, since this assigns and does not add: "ESTAB
    // 5" followed by "ESTAB 7" gives 7.
    const auto words = Fields(line);
    *target = words.size() < 2 ? 0 : base::ParseNumber<double>(words[1]).value_or(0);
  }
  return states;
}

std::vector<TopRow> ParseTopRows(std::string_view text) {
  std::vector<TopRow> rows;
  bool header_seen = false;
  std::vector<std::string_view> words;
  while (!text.empty() && rows.size() < kTopRows) {
    const std::string_view line = NextLine(text);
    if (!header_seen) {
      header_seen = line.find("PID USER") != std::string_view::npos;
      continue;
    }
    Fields(line, words);
    // The size test must come first, as it keeps words[11] and the reads below in range. Only the
    // first word of a command is compared and kept.
    if (words.size() < 12 || words[11] == "top") continue;
    rows.push_back(TopRow{std::string(words[0]), std::string(words[1]), std::string(words[8]), std::string(words[9]),
                          std::string(words[11])});
  }
  return rows;
}

std::expected<std::string, std::string> ParsePgrepPid(std::string_view text) {
  const std::string_view pid = TrimSpace(text);
  if (pid.empty()) return std::unexpected("process not exist");
  // Trimming first matters: "123\n" becomes "123" and passes, while "12\n34\n" still has a newline
  // inside and is refused.
  if (pid.find('\n') != std::string_view::npos) return std::unexpected("multiple process");
  return std::string(pid);
}

std::vector<std::string_view> LinesContaining(std::string_view text, std::string_view name) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::string_view line = NextLine(text);
    if (line.find(name) != std::string_view::npos) lines.push_back(line);
  }
  return lines;
}

std::expected<int32_t, std::string> ParsePsPid(std::string_view line) {
  const auto words = Fields(line);
  if (words.size() < 4) return std::unexpected(std::string());
  return base::ParseNumber<int32_t>(words[1]);
}

std::expected<std::vector<std::string>, std::string> ParseSysOpenFileStat(std::string_view text, int mode) {
  std::vector<std::string_view> words;
  if (mode == 0) {
    if (text.empty()) return std::unexpected("bad mode");
    Fields(NextLine(text), words);
    return std::vector<std::string>(words.begin(), words.end());
  }
  if (mode != 1) return std::unexpected("bad mode");
  while (!text.empty()) {
    Fields(NextLine(text), words);
    // Requiring four words rules out "# * hard nofile 65535", which has five, and "#* hard nofile
    // 65535" fails on its first word.
    if (words.size() == 4 && words[0] == "*" && words[1] == "hard" && words[2] == "nofile") {
      return std::vector<std::string>(words.begin(), words.end());
    }
  }
  return std::unexpected(std::string(kLimitUnable));
}

}  // namespace agent::host
