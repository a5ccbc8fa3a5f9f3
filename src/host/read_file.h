// Whole-file reads of /proc and /sys under a host root.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/files.h"

namespace agent::host {

using base::ReadFileCapped;

// `relative` (such as "proc/stat") under `root` ("/" on a live host, a
// fixture tree in tests).
std::filesystem::path UnderRoot(std::string_view root, std::string_view relative);

}  // namespace agent::host
