// Whole-file reads and directory listings.
//
// Files of /proc and /sys report a size of 0 (or a page), so the size from
// stat is not trusted: the file is read until end of file. A file that grows
// past the caller's limit is refused rather than cut, since a cut table would
// pass for a complete one.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace agent::base {

// The whole content of `path`, at most `limit` bytes. Errors read like
// "open /proc/stat: No such file or directory".
[[nodiscard]] std::expected<std::string, std::string> ReadFileCapped(const std::filesystem::path& path,
                                                                     std::size_t limit);

// The same for `fd`, open on `path` (which the errors name), read from its
// start whatever its offset: a /proc file kept open is generated anew.
[[nodiscard]] std::expected<std::string, std::string> ReadFdCapped(int fd, const std::filesystem::path& path,
                                                                   std::size_t limit);

// The entry names of `dir` in name order ("." and ".." left out). Errors read
// like "open /var/log/agent: No such file or directory".
[[nodiscard]] std::expected<std::vector<std::string>, std::string> ListDir(const std::filesystem::path& dir);

}  // namespace agent::base
