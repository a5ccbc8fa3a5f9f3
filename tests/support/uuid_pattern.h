// What a random (version 4) UUID looks like in its text form.
#pragma once

#include <regex>

namespace agent::testing {

// For std::regex_match.
inline const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

}  // namespace agent::testing
