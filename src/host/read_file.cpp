#include "host/read_file.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace agent::host {
namespace {}  // namespace

std::filesystem::path UnderRoot(std::string_view root, std::string_view relative) {
  return std::filesystem::path(root.empty() ? std::string_view("/") : root) / relative;
}

std::expected<std::string, std::string> ReadFileCapped(const std::filesystem::path& path, std::size_t limit) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(fmt::format("open {}: {}", path.string(), base::ErrnoText(errno)));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("read {}: {}", path.string(), base::ErrnoText(errno)));
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > limit) {
      return std::unexpected(fmt::format("read {}: larger than {} bytes", path.string(), limit));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace agent::host
