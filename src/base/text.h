// Small text helpers shared across the tree.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace agent::base {

// True when `a` and `b` differ at most in the letter case of ASCII letters.
inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// `text` with its first letter in lower case, the way error texts read in
// the middle of a line ("No such file" -> "no such file").
inline std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace agent::base
