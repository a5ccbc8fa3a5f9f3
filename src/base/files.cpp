/*
 * Reads files up to a size limit and lists directories, turning system failures into texts that
 * name the path. ReadFileCapped opens the file and leaves the reading to ReadFdCapped.
 */
#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace agent::base {

std::expected<std::string, std::string> ReadFileCapped(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(fmt::format("open {}: {}", path.string(), ErrnoText(errno)));
  return ReadFdCapped(fd.get(), path, limit);
}

std::expected<std::string, std::string> ReadFdCapped(int fd, const std::filesystem::path& path, std::size_t limit) {
  std::string text;
  char buf[16384];
  for (;;) {
    // The bytes gathered so far are the offset, so the descriptor's own position is neither used
    // nor moved, and a retry after EINTR asks for the same place.
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("read {}: {}", path.string(), ErrnoText(errno)));
    if (n == 0) return text;
    // Tested before the append, so text never outgrows limit; a file of exactly limit bytes
    // passes, because the next read returns 0.
    if (text.size() + static_cast<std::size_t>(n) > limit) {
      return std::unexpected(fmt::format("read {}: larger than {} bytes", path.string(), limit));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<std::vector<std::string>, std::string> ListDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  std::vector<std::string> names;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Covers a failed open and a failure midway, so a partial listing is not returned.
  if (ec) return std::unexpected(fmt::format("open {}: {}", dir.string(), ErrorCodeText(ec)));
  std::ranges::sort(names);
  return names;
}

}  // namespace agent::base
