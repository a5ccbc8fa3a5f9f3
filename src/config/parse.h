// Reading the configuration file's text into a record.
//
// The text is one JSON object. Keys match fields without regard to letter
// case and unknown keys are ignored; when an object spells one key several
// ways, the member that comes last wins. null leaves a scalar untouched and
// makes a section or list absent. Any other value of the wrong JSON type, a
// fractional or out-of-range number for an integer key, or malformed JSON
// fails the whole text with an error that names the key, e.g.
//   json: cannot unmarshal string into field http.listen_port of type int64
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/config.h"

namespace agent::config {

[[nodiscard]] std::expected<GlobalConfig, std::string> ParseConfig(std::string_view text);

}  // namespace agent::config
