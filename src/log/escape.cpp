#include "log/escape.h"

#include <iterator>

#include <fmt/format.h>

namespace agent::log {
namespace {

// Length of the well-formed UTF-8 sequence of two to four bytes at the start
// of `s`, or 0.
std::size_t Utf8Sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return n;
}

bool Plain(unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }

}  // namespace

void AppendEscaped(std::string& out, std::string_view text, std::size_t max) {
  const std::size_t full = text.size();
  // A sequence cut at `max` is escaped byte by byte, like any broken one.
  std::string_view rest = text.substr(0, max);
  while (!rest.empty()) {
    const auto c = static_cast<unsigned char>(rest.front());
    std::size_t n = 1;
    if (Plain(c)) {
      out += static_cast<char>(c);
    } else if (c >= 0x80 && (n = Utf8Sequence(rest)) > 0) {
      out.append(rest.substr(0, n));
    } else {
      n = 1;
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
    rest.remove_prefix(n);
  }
  if (full > max) fmt::format_to(std::back_inserter(out), "... (cut, {} bytes in all)", full);
}

std::string Escaped(std::string_view text, std::size_t max) {
  std::string out;
  AppendEscaped(out, text, max);
  return out;
}

}  // namespace agent::log
