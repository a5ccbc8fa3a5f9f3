/*
 * Reads the three load averages from the start of the loadavg text. LoadAvg fetches the file and
 * passes a read error on unchanged; ParseLoadAvg does the rest and also works on text from
 * elsewhere.
 */
#include "host/loadavg.h"

#include <array>

#include <fmt/format.h>

#include "host/read_file.h"
#include "host/text.h"

namespace agent::host {

std::expected<Loadavg, std::string> ParseLoadAvg(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t first = text.find_first_not_of(kSpace);
  // Trimming keeps the file's closing newline out of the quoted error text; blank input becomes an
  // empty view and fails the word count.
  text = first == std::string_view::npos ? std::string_view()
                                         : text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  const auto words = Fields(text);
  if (words.size() < 3) return std::unexpected(fmt::format("unexpected loadavg content: \"{}\"", text));
  Loadavg load;
  // The order must match the words of the file, since word i fills field i.
  const std::array<double Loadavg::*, 3> fields = {&Loadavg::Avg1min, &Loadavg::Avg5min, &Loadavg::Avg15min};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto number = ParseFloat64(words[i]);
    if (!number) return std::unexpected(std::move(number.error()));
    load.*fields[i] = *number;
  }
  return load;
}

std::expected<Loadavg, std::string> LoadAvg(std::string_view root) {
  auto text = ReadProcFile(UnderRoot(root, "proc/loadavg"), kLoadAvgLimit);
  if (!text) return std::unexpected(std::move(text.error()));
  return ParseLoadAvg(*text);
}

}  // namespace agent::host
