// Whole-file reads of /proc and /sys.
//
// Those files report a size of 0 (or a page), so the size from stat is not
// trusted: the file is read until end of file. A file that grows past the
// caller's limit is refused rather than cut, since a cut table would pass for
// a complete one.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace agent::host {

// `relative` (such as "proc/stat") under `root` ("/" on a live host, a
// fixture tree in tests).
std::filesystem::path UnderRoot(std::string_view root, std::string_view relative);

// The whole content of `path`, at most `limit` bytes. Errors read like
// "open /proc/stat: No such file or directory".
[[nodiscard]] std::expected<std::string, std::string> ReadFileCapped(const std::filesystem::path& path,
                                                                     std::size_t limit);

}  // namespace agent::host
