// Whole-file reads of /proc and /sys under a host root.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/files.h"

namespace agent::host {

using base::ReadFileCapped;

// `relative` (such as "proc/stat") under `root` ("/" on a live host, a
// fixture tree in tests).
std::filesystem::path UnderRoot(std::string_view root, std::string_view relative);

// ReadFileCapped for the files a sampler reads again and again. A file on
// procfs stays open for the calling thread's later reads of the same path:
// each read from its start has the kernel generate it anew, and the path
// walk, open and close of every pass are saved. Any other file (a test's
// fixture) is opened on each read, so a rewritten one is read as it is now.
// A thread holds at most kHeldProcFiles of them.
[[nodiscard]] std::expected<std::string, std::string> ReadProcFile(const std::filesystem::path& path,
                                                                   std::size_t limit);
inline constexpr std::size_t kHeldProcFiles = 8;

}  // namespace agent::host
