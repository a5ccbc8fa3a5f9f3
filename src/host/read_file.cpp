/*
 * Builds paths under a host root and reads proc files through descriptors that each thread keeps
 * in its own list, so no lock is needed.
 */
#include "host/read_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace agent::host {
namespace {

struct HeldFile {
  std::filesystem::path path;
  base::UniqueFd fd;
};

// A failed fstatfs counts as not procfs, so the file is simply not held.
bool OnProcfs(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

// `relative` must not begin with "/", since joining an absolute path would discard the root.
std::filesystem::path UnderRoot(std::string_view root, std::string_view relative) {
  return std::filesystem::path(root.empty() ? std::string_view("/") : root) / relative;
}

std::expected<std::string, std::string> ReadProcFile(const std::filesystem::path& path, std::size_t limit) {
  thread_local std::vector<HeldFile> held;
  for (auto file = held.begin(); file != held.end(); ++file) {
    if (file->path != path) continue;
    auto text = base::ReadFdCapped(file->fd.get(), path, limit);
    if (text) return text;
    held.erase(file);  // opened afresh below
    break;
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(fmt::format("open {}: {}", path.string(), base::ErrnoText(errno)));
  auto text = base::ReadFdCapped(fd.get(), path, limit);
  // The read comes before the move, which empties fd. A descriptor not held is closed on return.
  if (held.size() < kHeldProcFiles && OnProcfs(fd.get())) held.push_back({path, std::move(fd)});
  return text;
}

}  // namespace agent::host
