/*
 * Reads the configuration file into a new record, publishes it and remembers its path so that it
 * can be loaded again. ReadConfigFile does the checking and parsing and returns errors as text;
 * LoadConfig turns such an error into the end of the process, so a record is published only after
 * the whole file was accepted. Reload repeats this with the remembered path and then restarts the
 * logger from the published record. The path has its own mutex, separate from the publishing of
 * the record.
 */
#include "config/load.h"

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "config/parse.h"
#include "log/console.h"
#include "log/log.h"

namespace agent::config {
namespace {

struct ConfigPath {
  std::mutex mu;
  std::string path;  // guarded by mu
};

// Built on first use, so it is ready whichever caller comes first.
ConfigPath& LastPath() {
  static ConfigPath last;
  return last;
}

// Owns one descriptor and closes it on every return path. A negative value from a failed open is
// accepted and not closed; copying is barred because two owners would close the same descriptor
// twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The configuration is a small JSON file; anything larger is a wrong path
// (a device, a log) rather than a configuration.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

// Reads a regular file of at most kMaxConfigBytes. Opening does not wait for
// a writer when the path names a FIFO: it is refused like any other special
// file.
std::expected<std::string, std::string> ReadWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(base::ErrnoText(errno));
  struct stat status {};
  // Asks the open descriptor and not the path, so the file checked is the file read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(base::ErrnoText(errno));
  if (S_ISDIR(status.st_mode)) return std::unexpected(base::ErrnoText(EISDIR));
  if (!S_ISREG(status.st_mode)) return std::unexpected(std::string("not a regular file"));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::ErrnoText(errno));
    if (n == 0) return text;
    // Checked before appending, so a file that grows while being read is caught too. Exactly
    // 1048576 bytes still pass.
    if (text.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) {
      return std::unexpected(fmt::format("larger than {} bytes", kMaxConfigBytes));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<std::shared_ptr<const GlobalConfig>, std::string> ReadConfigFile(const std::string& path) {
  if (path.empty()) return std::unexpected("[ERROR][config][LoadConfig] use -c to specify configuration file");
  struct stat status {};
  // Gives a wrong path its own line with a hint; a file that disappears after this point is
  // reported by the read below.
  if (::stat(path.c_str(), &status) != 0) {
    return std::unexpected(fmt::format(
        "[ERROR][config][LoadConfig] config file: {} is not existent. maybe you need `mv cfg.example.json cfg.json`",
        path));
  }
  auto text = ReadWholeFile(path);
  if (!text) {
    return std::unexpected(
        fmt::format("[ERROR][config][LoadConfig] read config file: {} fail: {}", path, text.error()));
  }
  auto config = ParseConfig(*text);
  if (!config) {
    return std::unexpected(
        fmt::format("[ERROR][config][LoadConfig] parse config file: {} fail: {}", path, config.error()));
  }
  return std::make_shared<const GlobalConfig>(std::move(*config));
}

void LoadConfig(const std::string& path, bool verbose) {
  auto config = ReadConfigFile(path);
  if (!config) console::Fatalf("{}", config.error());
  {
    // The block releases this lock before Publish, so the two are not held together.
    std::lock_guard lock(LastPath().mu);
    LastPath().path = path;
  }
  Publish(std::move(*config));
  if (verbose) console::Printf("[INFO][config][LoadConfig] read config file: {} success", path);
}

std::string ConfigFile() {
  std::lock_guard lock(LastPath().mu);
  return LastPath().path;
}

void Reload() {
  // ConfigFile returns a copy and has released the path mutex by the time LoadConfig locks it
  // again.
  LoadConfig(ConfigFile(), true);
  // Holding the snapshot keeps the reference below valid even if another record is published
  // meanwhile.
  auto config = Current();
  const LogConfig& log = config->Log;
  log::INFO("[http][router] reload config,set the loglevel to", log.Loglevel);
  log::InitLogger(log.Logdir, log.Logprefix, log.Logsuffix, log.Logsize, log.Loglevel);
}

}  // namespace agent::config
