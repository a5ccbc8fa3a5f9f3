// Text made safe for a log line, wherever it came from.
//
// Every control byte (line feed and carriage return included, so that no
// text can end a line and start one that looks like the logger's own), DEL,
// and every byte outside well-formed UTF-8 is written as "\xNN"; tab stays.
// A text longer than `max` bytes is cut there and followed by a note of its
// full length, so that no outside text can make a line larger than that.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::log {

// The most of one message that reaches a log line: room for the agent's own
// DEBUG line of a batch of several thousand values, which shows every value.
inline constexpr std::size_t kMaxLoggedText = 1 << 20;

void AppendEscaped(std::string& out, std::string_view text, std::size_t max = kMaxLoggedText);
std::string Escaped(std::string_view text, std::size_t max = kMaxLoggedText);

}  // namespace agent::log
