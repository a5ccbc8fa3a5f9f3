// The system's text for an error, as it stands inside the agent's messages:
// with a lower-case first letter ("open /x: no such file or directory").
#pragma once

#include <string>
#include <system_error>

#include "base/text.h"

namespace agent::base {

inline std::string ErrnoText(int error) { return LowerFirst(std::generic_category().message(error)); }

inline std::string ErrorCodeText(const std::error_code& error) { return LowerFirst(error.message()); }

}  // namespace agent::base
