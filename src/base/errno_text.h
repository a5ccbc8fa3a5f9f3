// The system's text for an errno value ("No such file or directory").
#pragma once

#include <string>
#include <system_error>

namespace agent::base {

inline std::string ErrnoText(int error) { return std::generic_category().message(error); }

}  // namespace agent::base
