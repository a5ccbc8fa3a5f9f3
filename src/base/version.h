// The agent's version, printed by -v and reported to the heartbeat service.
#pragma once

#include <string_view>

namespace agent {

inline constexpr std::string_view kVersion = "2.4.7";

}  // namespace agent
