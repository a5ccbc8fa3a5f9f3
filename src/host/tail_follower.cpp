#include "host/tail_follower.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "log/log.h"

namespace agent::host {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
// How many of the last bytes read identify the place reached in the file.
constexpr std::size_t kSignature = 64;

// Reads once into `buf`; the byte count, 0 at end of file, -1 on error.
ssize_t ReadSome(int fd, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Feeds the whole of `path` to `on_line`; the read error, if any, is returned
// after the lines before it were delivered.
std::expected<void, std::string> ScanFile(const std::filesystem::path& path, std::size_t max_line,
                                          const std::function<bool(std::string_view)>& on_line) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(fmt::format("open {}: {}", path.string(), base::ErrnoText(errno)));
  LineSplitter splitter(max_line);
  bool done = false;
  const auto deliver = [&](std::string_view line) {
    if (!done) done = !on_line(line);
  };
  std::string buf(kChunk, '\0');
  while (!done) {
    const ssize_t n = ReadSome(fd.get(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(fmt::format("read {}: {}", path.string(), base::ErrnoText(errno)));
    if (n == 0) break;
    splitter.Feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), deliver);
  }
  splitter.Flush(deliver);
  return {};
}

}  // namespace

void LineSplitter::Append(std::string_view part) {
  started_ = true;
  if (pending_.size() < max_line_) pending_.append(part.substr(0, max_line_ - pending_.size()));
}

void LineSplitter::Feed(std::string_view chunk, const std::function<void(std::string_view)>& on_line) {
  while (!chunk.empty()) {
    const std::size_t eol = chunk.find('\n');
    if (eol == std::string_view::npos) {
      Append(chunk);
      return;
    }
    const std::string_view head = chunk.substr(0, eol);
    chunk.remove_prefix(eol + 1);
    if (!started_) {
      on_line(head.substr(0, max_line_));
      continue;
    }
    Append(head);
    on_line(pending_);
    Clear();
  }
}

bool LineSplitter::Flush(const std::function<void(std::string_view)>& on_line) {
  if (!started_) return false;
  on_line(pending_);
  Clear();
  return true;
}

void LineSplitter::Clear() {
  pending_.clear();
  started_ = false;
}

TailFollower::TailFollower(std::filesystem::path path, std::size_t max_line)
    : path_(std::move(path)), max_line_(max_line) {}

std::expected<void, std::string> TailFollower::Follow(std::stop_token stop,
                                                      const std::function<void(const TailLine&)>& on_line) {
  const std::filesystem::path dir = path_.has_parent_path() ? path_.parent_path() : std::filesystem::path(".");
  const std::string name = path_.filename().string();

  base::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.valid()) return std::unexpected(fmt::format("inotify_init1: {}", base::ErrnoText(errno)));
  // The directory, not the file: it reports writes to the file as well as
  // the name being created, moved and deleted, whichever inode it names.
  constexpr uint32_t kMask =
      IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE;
  if (::inotify_add_watch(inotify.get(), dir.c_str(), kMask) < 0) {
    return std::unexpected(fmt::format("watch {}: {}", dir.string(), base::ErrnoText(errno)));
  }
  base::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) return std::unexpected(fmt::format("eventfd: {}", base::ErrnoText(errno)));
  const std::stop_callback on_stop(stop, [fd = wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  });

  base::UniqueFd file;
  off_t offset = 0;
  uint64_t number = 0;
  uint64_t opens = 0;
  LineSplitter splitter(max_line_);
  std::string buf(kChunk, '\0');
  const auto deliver = [&](std::string_view text) {
    if (stop.stop_requested()) return;
    on_line(TailLine{text, ++number, opens > 1});
  };
  // The last bytes read, which must still stand just before `offset`: a
  // truncation followed at once by a write beyond the old size leaves the
  // size as it was, but not those bytes.
  std::string seen;
  const auto rewritten = [&] {
    if (seen.empty()) return false;
    char now[kSignature];
    const auto at = offset - static_cast<off_t>(seen.size());
    return ::pread(file.get(), now, seen.size(), at) != static_cast<ssize_t>(seen.size()) ||
           std::string_view(now, seen.size()) != seen;
  };
  // Reads to the end; false when the file turned out to be rewritten.
  const auto drain = [&] {
    for (;;) {
      if (rewritten()) return false;
      const ssize_t n = ReadSome(file.get(), buf.data(), buf.size());
      if (n <= 0 || stop.stop_requested()) return true;
      offset += n;
      const std::string_view got(buf.data(), static_cast<std::size_t>(n));
      seen.append(got.size() > kSignature ? got.substr(got.size() - kSignature) : got);
      if (seen.size() > kSignature) seen.erase(0, seen.size() - kSignature);
      splitter.Feed(got, deliver);
    }
  };
  const auto start_over = [&] {
    splitter.Flush(deliver);
    number = 0;
    offset = 0;
    seen.clear();
    ++opens;
  };
  // Reads the file again from its first byte; false when it cannot seek.
  const auto read_again = [&] {
    if (::lseek(file.get(), 0, SEEK_SET) != 0) return false;
    start_over();
    return true;
  };

  while (!stop.stop_requested()) {
    if (!file.valid()) {
      file = base::UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
      if (file.valid()) start_over();
    }
    if (file.valid()) {
      // Rewritten in place past the old end, or truncated (copytruncate).
      if (!drain()) {
        if (!read_again()) file.Reset();
        continue;
      }
      struct stat by_fd {};
      struct stat by_name {};
      const bool have_fd = ::fstat(file.get(), &by_fd) == 0;
      const bool same = have_fd && ::stat(path_.c_str(), &by_name) == 0 && by_name.st_ino == by_fd.st_ino &&
                        by_name.st_dev == by_fd.st_dev;
      if (!same) {
        // Moved away or deleted: take what the writer left, then the name.
        drain();
        splitter.Flush(deliver);
        file.Reset();
        continue;
      }
      if (by_fd.st_size < offset) {
        if (!read_again()) file.Reset();
        continue;
      }
    }
    // Wait for a change of the name or the stop request.
    pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR)
      return std::unexpected(fmt::format("poll: {}", base::ErrnoText(errno)));
    if (fds[1].revents != 0) break;
    alignas(inotify_event) char events[16 * 1024];
    const ssize_t n = ReadSome(inotify.get(), events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if ((event->mask & IN_IGNORED) != 0) {
        return std::unexpected(fmt::format("watch {}: the directory went away", dir.string()));
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return {};
}

uint64_t FindLine(const std::filesystem::path& path, std::string_view text, std::size_t max_line) {
  const std::size_t first = text.find_first_not_of('\n');
  text = first == std::string_view::npos ? std::string_view()
                                         : text.substr(first, text.find_last_not_of('\n') - first + 1);
  uint64_t number = 0;
  uint64_t found = 0;
  auto scanned = ScanFile(path, max_line, [&](std::string_view line) {
    ++number;
    if (line == text) found = number;
    return found == 0;
  });
  if (!scanned) {
    log::ERRORF("[sys][klog][filescanline] scanner err: {}", scanned.error());
    return 0;
  }
  return found;
}

uint64_t CountLines(const std::filesystem::path& path, std::size_t max_line) {
  uint64_t count = 0;
  auto scanned = ScanFile(path, max_line, [&](std::string_view) {
    ++count;
    return true;
  });
  if (!scanned) log::ERRORF("[sys][klog][filescaneof] scanner err: {}", scanned.error());
  return count;
}

}  // namespace agent::host
