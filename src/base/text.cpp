/*
 * Makes control characters in a text visible as backslash escapes, leaving one final newline as it
 * is.
 */
#include "base/text.h"

#include <fmt/format.h>

namespace agent::base {
namespace {

// Taken as unsigned, bytes from 0x80 up do not count as control, so UTF-8 sequences pass
// unchanged.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string EscapeControl(std::string text) {
  // Excludes one trailing newline: "a\n\n" has a body of 2, so its first newline is escaped and
  // its last is put back at the end.
  const std::size_t body = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
  std::size_t first = 0;
  while (first < body && !IsControl(static_cast<unsigned char>(text[first]))) ++first;
  if (first == body) return text;  // the common case: nothing to write out
  std::string out = text.substr(0, first);
  out.reserve(body + 16);
  for (std::size_t i = first; i < body; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (IsControl(c)) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  if (body < text.size()) out.push_back('\n');
  return out;
}

}  // namespace agent::base
