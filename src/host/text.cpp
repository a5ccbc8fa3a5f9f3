/*
 * Cuts text into lines and words as views into the caller's buffer, which must outlive them, and
 * leaves number conversion to base::ParseNumber.
 */
#include "host/text.h"

#include "base/parse.h"

namespace agent::host {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string_view NextLine(std::string_view& text) {
  const std::size_t eol = text.find('\n');
  const std::string_view line = text.substr(0, eol);
  // Without a line feed the whole rest was the line; npos + 1 would wrap to 0, remove nothing and
  // keep a caller's loop from ending.
  text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
  return line;
}

void Fields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    // Trailing white space leaves i equal to start, so "a b " gives two words and no empty third.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  Fields(line, out);
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && IsSpace(text[first])) ++first;
  std::size_t last = text.size();
  while (last > first && IsSpace(text[last - 1])) --last;
  return text.substr(first, last - first);
}

std::expected<uint64_t, std::string> ParseUint64(std::string_view word) { return base::ParseNumber<uint64_t>(word); }

std::expected<double, std::string> ParseFloat64(std::string_view word) { return base::ParseNumber<double>(word); }

}  // namespace agent::host
