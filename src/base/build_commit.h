// The source revision the program was built from: the 40-digit hexadecimal
// git commit, fixed when the program is built; forty zeros for a build
// outside a git checkout.
#pragma once

#include <string_view>

namespace agent {

std::string_view BuildCommit();

}  // namespace agent
