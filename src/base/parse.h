// Number conversion without exceptions. The error texts are those the log
// lines carry: `parsing "12x": invalid syntax`, `... value out of range`.
#pragma once

#include <charconv>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace agent::base {

// The whole of `word` as a T (an integer or a floating-point type).
template <typename T>
[[nodiscard]] std::expected<T, std::string> ParseNumber(std::string_view word) {
  T value{};
  const char* end = word.data() + word.size();
  auto [ptr, ec] = std::from_chars(word.data(), end, value);
  if (ec == std::errc{} && ptr != end) ec = std::errc::invalid_argument;
  if (word.empty()) ec = std::errc::invalid_argument;
  if (ec == std::errc{}) return value;
  return std::unexpected(fmt::format("parsing \"{}\": {}", word,
                                     ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
}

}  // namespace agent::base
